#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace tessaloom::deck {

// The small tag shown next to a deck task. Wire values: "quick-win", "due-soon", "blocks", "waiting".
enum class DeckMicroTag { QuickWin, DueSoon, Blocks, Waiting };

// Whether a deck task can be worked on now. Wire values: "ready", "waiting".
enum class DeckItemStatus { Ready, Waiting };

// Exact, case-sensitive conversion from the wire value; none for any other text.
std::optional<DeckMicroTag> deckMicroTagFromWire(const QString &text);
std::optional<DeckItemStatus> deckItemStatusFromWire(const QString &text);
QString wireValue(DeckMicroTag tag);
QString wireValue(DeckItemStatus status);

inline size_t qHash(DeckMicroTag tag, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(tag), seed);
}
inline size_t qHash(DeckItemStatus status, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(status), seed);
}

// One task of today's deck. A task's identity in lists is its `id`; ids are not checked for uniqueness.
struct DeckTask {
    QString id;
    QString title;
    std::optional<QString> projectName;
    std::optional<DeckMicroTag> microTag;  // none also for a tag this version does not know
    DeckItemStatus status = DeckItemStatus::Ready;

    friend bool operator==(const DeckTask &, const DeckTask &) = default;
};

// Today's deck as the server built it. The numbers are independent of `items` and kept as sent.
struct Deck {
    QList<DeckTask> items;
    std::int64_t attentionCount = 0;
    std::int64_t completedToday = 0;
    double remainingHours = 0.0;
    std::int64_t overflowCount = 0;
    QDateTime generatedAt;  // UTC, millisecond precision

    bool hasItems() const { return !items.isEmpty(); }

    // QDateTime compares instants, so two decks built at the same moment in different offsets are equal.
    friend bool operator==(const Deck &, const Deck &) = default;
};

}  // namespace tessaloom::deck
