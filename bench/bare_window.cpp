// The floor for start-up and memory: a bare Qt Widgets window of about the main window's size,
// with a label and a line edit, on the same Qt and the same X server as the application.
//
// Built a second time as bench_bare_window_curl, which also links libcurl as the application does
// and, once the window is up, makes one request as the application's first one would (to
// TESSALOOM_BENCH_CURL_URL, if set): what libcurl alone costs, without a line of the application.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#ifdef BARE_WINDOW_WITH_CURL
#include <curl/curl.h>

namespace {

void requestOnce(const QByteArray &url)
{
    if (url.isEmpty() || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return;
    CURLM *multi = curl_multi_init();
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *) { return size * count; });
    curl_multi_add_handle(multi, easy);
    for (int running = 1; running > 0;) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // Kept, as the application keeps its connection pool.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
}

}  // namespace
#endif

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("A bare Qt Widgets window")));
    layout->addWidget(new QLineEdit);
    window.resize(360, 480);
    window.show();
#ifdef BARE_WINDOW_WITH_CURL
    QTimer::singleShot(0, &window, [] { requestOnce(qgetenv("TESSALOOM_BENCH_CURL_URL")); });
#endif
    return application.exec();
}
