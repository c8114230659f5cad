#pragma once

#include "capture/CaptureQueue.h"
#include "capture/CaptureTransport.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tessaloom::capture {

// What the interface sees of the capture pipeline: the text being typed, whether a capture is
// being saved, the counts of captures waiting or refused for good, and one action, submit().
// Confined to the main thread; each property notifies only when its value really changes.
class CaptureService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
    Q_PROPERTY(int pendingCount READ pendingCount NOTIFY pendingCountChanged)
    Q_PROPERTY(int deadLetterCount READ deadLetterCount NOTIFY deadLetterCountChanged)

public:
    // The application uses shared(); tests make instances of their own.
    explicit CaptureService(QObject *parent = nullptr);
    ~CaptureService() override;
    Q_DISABLE_COPY_MOVE(CaptureService)

    // The one service of the process, made on first use (on the main thread).
    static CaptureService &shared();

    // Builds the live transport and the queue on the default file, starts the queue and the
    // sign-in listener. Only the first start of an instance does anything; returns at once.
    void start();
    // The same with a transport and a queue file of the caller's choosing.
    void start(std::shared_ptr<CaptureTransport> transport, QString queueFilePath, CaptureQueue::Options options = {},
               std::shared_ptr<support::EventStream<bool>> connectivity = {});

    // Submits the trimmed draft. Answers none when nothing was submitted (empty draft, a submit
    // already saving, or not started). A rejected capture gives the text back to the draft when
    // nothing new was typed meanwhile.
    QCoro::Task<std::optional<CaptureResult>> submit();

    QString draft() const { return m_draft; }
    void setDraft(const QString &draft);
    bool isSaving() const { return m_isSaving; }
    int pendingCount() const { return m_pendingCount; }
    int deadLetterCount() const { return m_deadLetterCount; }

    std::shared_ptr<CaptureQueue> queue() const { return m_queue; }
    std::optional<QString> lastSignedInUserID() const { return m_lastSignedInUserID; }

Q_SIGNALS:
    void draftChanged();
    void isSavingChanged();
    void pendingCountChanged();
    void deadLetterCountChanged();

private:
    void setIsSaving(bool saving);
    void applyCounts(CaptureQueue::State state);

    static void startQueue(std::shared_ptr<CaptureQueue> queue);
    static void signInListener(QPointer<CaptureService> service, std::shared_ptr<CaptureQueue> queue);

    QString m_draft;
    bool m_isSaving = false;
    int m_pendingCount = 0;
    int m_deadLetterCount = 0;
    std::shared_ptr<CaptureQueue> m_queue;
    std::optional<QString> m_lastSignedInUserID;
};

}  // namespace tessaloom::capture
