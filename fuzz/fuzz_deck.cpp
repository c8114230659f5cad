// Feeds arbitrary bytes to the deck decoder: it must answer a whole deck or an error, and never
// crash, hang or leak.
#include "deck/DeckJson.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaloom::deck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView body(data, qsizetype(size));
    const auto result = decodeDeck(body);
    if (result.hasValue()) {
        if (!result->generatedAt.isValid())
            std::abort();
        // Decoding is a pure function of the bytes.
        const auto again = decodeDeck(body);
        if (!again.hasValue() || !(again.value() == result.value()))
            std::abort();
    } else if (result.error().description.isEmpty()) {
        std::abort();
    }

    // The date parser on its own sees the raw bytes too.
    const auto date = parseISO8601Date(std::string_view(reinterpret_cast<const char *>(data), size));
    if (date && !date->isValid())
        std::abort();
    return 0;
}
