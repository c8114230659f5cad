#include "views/GlanceTexts.h"

#include <cmath>

namespace tessaloom::views {
namespace {

// The time left, rounded half away from zero, in whole hours (1 h or more) or minutes (more than 0).
// Values that do not round into a 64-bit integer (huge, infinite) and values of 0 or less, or not a
// number, give no time part.
struct TimeLeft {
    std::int64_t amount;
    bool hours;
};

std::optional<TimeLeft> timeLeft(double remainingHours)
{
    if (!(remainingHours > 0))
        return std::nullopt;
    const bool hours = remainingHours >= 1.0;
    const double rounded = std::round(hours ? remainingHours : remainingHours * 60.0);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0)
        return std::nullopt;
    return TimeLeft{static_cast<std::int64_t>(rounded), hours};
}

}  // namespace

QString glanceSummary(std::int64_t done, double remainingHours)
{
    QString text = QString::number(done) + QStringLiteral(" done");
    if (const auto left = timeLeft(remainingHours)) {
        text += QStringLiteral(" \u00B7 ~") + QString::number(left->amount)
                + (left->hours ? QStringLiteral("h left") : QStringLiteral("m left"));
    }
    return text;
}

QString glanceAccessibilitySummary(std::int64_t done, double remainingHours)
{
    QString text = QString::number(done) + QStringLiteral(" completed today");
    if (const auto left = timeLeft(remainingHours)) {
        text += QStringLiteral(", about ") + QString::number(left->amount)
                + (left->hours ? QStringLiteral(" hours left") : QStringLiteral(" minutes left"));
    }
    return text;
}

QString joinedDetail(const QString &first, const std::optional<QString> &second, const std::optional<QString> &third)
{
    QString text = first;
    for (const auto *part : {&second, &third}) {
        if (part->has_value())
            text += QStringLiteral(", ") + **part;
    }
    return text;
}

std::optional<QString> pillText(const deck::DeckTask &task)
{
    using deck::DeckMicroTag;
    if (task.microTag) {
        switch (*task.microTag) {
        case DeckMicroTag::QuickWin:
            return QStringLiteral("Quick win");
        case DeckMicroTag::DueSoon:
            return QStringLiteral("Due soon");
        case DeckMicroTag::Blocks:
            return QStringLiteral("Blocked");
        case DeckMicroTag::Waiting:
            return QStringLiteral("Waiting");
        }
    }
    if (task.status == deck::DeckItemStatus::Waiting)
        return QStringLiteral("Waiting");
    return std::nullopt;
}

}  // namespace tessaloom::views
