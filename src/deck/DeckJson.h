#pragma once

#include "deck/Deck.h"
#include "support/Expected.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <optional>
#include <string_view>

namespace tessaloom::deck {

// Why a body is not a deck. The first failure in reading order is the one reported.
struct DeckDecodeError {
    enum class Kind {
        KeyNotFound,    // a required key is absent
        ValueNotFound,  // a required key holds null
        TypeMismatch,   // a value of the wrong JSON type (or an integer that does not fit)
        DataCorrupted,  // not JSON, an unknown status, a date that is not ISO 8601
    };
    Kind kind = Kind::DataCorrupted;
    QString codingPath;   // e.g. "items[2].status"; empty at the top level
    QString description;  // what went wrong, for people; the date failure is "Not ISO-8601: " + the text
};

using DeckDecodeResult = support::Expected<Deck, DeckDecodeError>;

// Strict decoders of the deck body: a whole deck or an error, never a partial deck.
// They never throw and accept any input.
DeckDecodeResult decodeDeck(QByteArrayView body);
DeckDecodeResult decodeDeck(const nlohmann::json &value);

// An internet date-time, "YYYY-MM-DDTHH:MM:SS" with an optional fraction of the seconds and a
// required zone designator ("Z" or "+HH:MM"/"-HH:MM"). The result is in UTC, to the millisecond.
std::optional<QDateTime> parseISO8601Date(std::string_view text);

}  // namespace tessaloom::deck
