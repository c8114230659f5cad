/*
 * Converts deck tags and task statuses to and from their wire strings through two lookup tables.
 * Both directions read the same table, so the pairs cannot drift apart.
 */
#include "deck/Deck.h"

namespace tessaloom::deck {

namespace {
constexpr struct {
    DeckMicroTag tag;
    const char *wire;
} kMicroTags[] = {
    {DeckMicroTag::QuickWin, "quick-win"},
    {DeckMicroTag::DueSoon, "due-soon"},
    {DeckMicroTag::Blocks, "blocks"},
    {DeckMicroTag::Waiting, "waiting"},
};
constexpr struct {
    DeckItemStatus status;
    const char *wire;
} kStatuses[] = {
    {DeckItemStatus::Ready, "ready"},
    {DeckItemStatus::Waiting, "waiting"},
};
}  // namespace

std::optional<DeckMicroTag> deckMicroTagFromWire(const QString &text)
{
    // A linear scan with exact matching, so "Quick-Win" or " ready" gives none.
    for (const auto &entry : kMicroTags)
        if (text == QLatin1String(entry.wire))
            return entry.tag;
    return std::nullopt;
}

std::optional<DeckItemStatus> deckItemStatusFromWire(const QString &text)
{
    for (const auto &entry : kStatuses)
        if (text == QLatin1String(entry.wire))
            return entry.status;
    return std::nullopt;
}

QString wireValue(DeckMicroTag tag)
{
    for (const auto &entry : kMicroTags)
        if (entry.tag == tag)
            return QString::fromLatin1(entry.wire);
    // Reached only for a value with no row in the table, such as one cast from an out-of-range
    // integer; the result is empty text.
    return {};
}

QString wireValue(DeckItemStatus status)
{
    for (const auto &entry : kStatuses)
        if (entry.status == status)
            return QString::fromLatin1(entry.wire);
    return {};
}

}  // namespace tessaloom::deck
