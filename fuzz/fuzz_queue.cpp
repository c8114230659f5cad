// Feeds arbitrary bytes to the queue-file reader: it must answer the lists or an error, never
// crash, hang or leak; whatever it accepts must encode and read back to the same lists.
#include "capture/QueueFile.h"

#include <cstdint>
#include <cstdlib>

using namespace tessaloom::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto contents = decodeQueueFile(bytes);
    if (!contents.hasValue()) {
        if (contents.error().isEmpty())
            std::abort();
        return 0;
    }
    const auto encoded = encodeQueueFile(contents->entries, contents->deadLetters);
    if (!encoded.hasValue())
        std::abort();
    const auto again = decodeQueueFile(encoded.value());
    if (!again.hasValue() || !(again.value() == contents.value()))
        std::abort();
    return 0;
}
