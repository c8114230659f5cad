#include "deck/DeckTransport.h"

#include "support/Completion.h"

#include <QThreadPool>

#include <exception>

namespace tessaloom::deck {

QCoro::Task<DeckDecodeResult> decodeDeckInBackground(QByteArray body)
{
    support::Completion<DeckDecodeResult> decoded;
    QThreadPool::globalInstance()->start([decoded, body = std::move(body)]() mutable {
        // decodeDeck never throws; the completion posts the result back to the waiter's thread.
        decoded.complete(decodeDeck(QByteArrayView(body)));
    });
    co_return co_await decoded;
}

}  // namespace tessaloom::deck
