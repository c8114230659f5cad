#pragma once

#include "deck/Deck.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tessaloom::views {

// The visible summary under the deck: "3 done · ~3h left", "0 done · ~15m left", "4 done".
QString glanceSummary(std::int64_t done, double remainingHours);
// The spoken summary: "3 completed today, about 3 hours left".
QString glanceAccessibilitySummary(std::int64_t done, double remainingHours);
// The first text and each present optional (an empty text counts as present), joined with ", ".
QString joinedDetail(const QString &first, const std::optional<QString> &second, const std::optional<QString> &third);
// The small tag of a task: its micro tag decides, else a waiting status gives "Waiting"; none for a
// ready task without a tag.
std::optional<QString> pillText(const deck::DeckTask &task);

}  // namespace tessaloom::views
