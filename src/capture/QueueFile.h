#pragma once

#include "capture/PendingCapture.h"
#include "support/Expected.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <functional>
#include <vector>

// The queue file "pending-captures.json": the pending captures and the dead letters, rewritten
// whole and atomically on every change, read once at start. These free functions touch only the
// file location and the two lists, so the queue calls them on its own thread.
namespace tessaloom::capture {

struct QueueFileContents {
    std::vector<PendingCapture> entries;      // oldest first: the order of sending
    std::vector<PendingCapture> deadLetters;  // in the order they were moved there
    friend bool operator==(const QueueFileContents &, const QueueFileContents &) = default;
};

// A list of captures that keeps beside each one the text it has in the queue file, made when the
// capture joins the list or changes: a save then copies the pieces instead of encoding the whole
// queue again. Every change goes through here, so a piece is never older than its capture.
class EncodedCaptureList {
public:
    EncodedCaptureList() = default;
    explicit EncodedCaptureList(std::vector<PendingCapture> captures);

    const std::vector<PendingCapture> &captures() const { return m_captures; }
    std::size_t size() const { return m_captures.size(); }
    bool empty() const { return m_captures.empty(); }

    void append(PendingCapture capture);
    // Each answers false when no capture has that id.
    bool remove(const QUuid &id);
    bool bumpAttempts(const QUuid &id);
    // Moves the capture to the end of `other`, its text with it.
    bool moveTo(const QUuid &id, EncodedCaptureList &other);

    // Writes the list ("[...]") at `out`, which has room for textSize() bytes; false when a
    // capture has no text (a creation time that is not a finite number).
    bool write(char *&out) const;
    qsizetype textSize() const;

private:
    std::vector<PendingCapture>::iterator find(const QUuid &id);

    std::vector<PendingCapture> m_captures;
    std::vector<QByteArray> m_texts;  // m_texts[i] is m_captures[i] in the file; empty when it has no text
};

// Saves the queue to one file again and again: the buffer the file is assembled in keeps its room
// between saves.
class QueueFileWriter {
public:
    explicit QueueFileWriter(QString path);
    const QString &path() const { return m_path; }

    // As persistQueueFile below.
    bool save(const EncodedCaptureList &entries, const EncodedCaptureList &deadLetters);

private:
    QString m_path;
    QByteArray m_buffer;
};

// <generic data folder>/Tessaloom/pending-captures.json; creates nothing. Empty when the
// platform reports no data folder for the user.
QString defaultQueueFilePath();

// The compact JSON text of the file: {"version":1,"entries":[...],"deadLetters":[...]}.
// Fails only when the lists cannot be encoded.
support::Expected<QByteArray, QString> encodeQueueFile(const std::vector<PendingCapture> &entries,
                                                       const std::vector<PendingCapture> &deadLetters);
support::Expected<QByteArray, QString> encodeQueueFileLists(const EncodedCaptureList &entries,
                                                            const EncodedCaptureList &deadLetters);

// Strict reader: any missing member, wrong type, invalid UUID or fractional "attempts" or
// "version" fails the whole file with a description of the first problem (2.0 and 1e0 are
// integers). Unknown members are ignored.
support::Expected<QueueFileContents, QString> decodeQueueFile(const QByteArray &bytes);

// Wall-clock seconds since 1970; injected by tests that check the set-aside name.
using UnixClock = std::function<double()>;
double systemUnixSeconds();

// Replaces the lists with the file's content. A missing file leaves them untouched and logs nothing.
// An unreadable file is moved aside under the first free set-aside name (a fault is logged
// whether or not the move works) and the lists stay untouched. Whatever is not a regular file (a
// folder, a named pipe, a socket, a device) counts as unreadable and is never opened, so the load
// cannot wait on it.
void loadQueueFile(const QString &path, std::vector<PendingCapture> &entries, std::vector<PendingCapture> &deadLetters,
                   const UnixClock &now = systemUnixSeconds);

// Removes the temporary files of saves of `path` that were killed before their rename (they hold
// capture titles), logging what it did. Only where no save of `path` can be running: at start,
// while holding the instance lock, before the queue loads.
void removeAbandonedSaves(const QString &path);

// The name an unreadable file at `path` is moved to at `unixSeconds`: "<name>.corrupt-<S>.json",
// or with a counter ("<name>.corrupt-<S>-<counter>.json") when that name is already taken.
QString setAsidePath(const QString &path, double unixSeconds, int counter = 0);

// Rewrites the whole file atomically (owner-only temporary file, one data sync, rename, folder
// sync), creating missing folders with mode 0700; a link or a read-only file at the path is
// replaced, never written through. True when the file now holds these lists (a folder sync that
// fails after the rename is only warned about); false after logging one fault line, with the
// previous file left as it was.
bool persistQueueFile(const QString &path, const std::vector<PendingCapture> &entries,
                      const std::vector<PendingCapture> &deadLetters);

}  // namespace tessaloom::capture
