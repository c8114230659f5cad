#pragma once

#include <QByteArrayView>
#include <QString>

// Replaces a file so that a reader, or a crash at any point, sees either the old or the new
// content: a temporary file in the same folder is written, its data synced once, renamed over
// the target, and the folder synced so that the rename itself lasts.
namespace tessaloom::capture {

struct AtomicWriteResult {
    QString error;               // empty when the file at the path now holds the bytes
    QString folderNotSynced;     // the reason, when only the folder sync after the rename failed
    bool folderMissing = false;  // nothing was written: the folder, or one above it, is missing or not a folder
    bool written() const { return error.isEmpty(); }
};

// Writes `bytes` to a new owner-only (0600) file and renames it over `path`. Whatever is at `path`
// (a read-only file, a symbolic link) is replaced, never written through. The folder must exist.
// On failure the previous file is untouched, the temporary file is gone and `error` names the
// step and the system's reason.
AtomicWriteResult replaceFileAtomically(const QString &path, QByteArrayView bytes);

struct AbandonedFiles {
    int count = 0;  // removed
    QString error;  // empty, or why the folder could not be read or a file could not be removed
};

// Removes what calls of replaceFileAtomically(path, …) that never finished (the process was killed
// before the rename) left in the folder: regular files named exactly as it names its temporary
// files, nothing else; a link is never followed. Only where no such call can be running.
AbandonedFiles removeAbandonedTemporaryFiles(const QString &path);

}  // namespace tessaloom::capture
