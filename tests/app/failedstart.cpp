// A program whose main window cannot be built: reports the error box it gets and dismisses it. With
// FAILED_START_FOREIGN set, what it throws is no std::exception.
#include "Application.h"
#include "Probes.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

namespace {
struct Foreign {};
} // namespace

int main(int, char **argv)
{
    return Application::Run(argv[0], []() -> std::unique_ptr<QWidget> {
        QTimer::singleShot(100, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                std::puts("no error box");
                std::exit(3);
            }
            std::printf("%s|%s|%s|%lld\n", qPrintable(box->windowTitle()), qPrintable(box->text()),
                        Probes::showsErrorIcon(box) ? "critical" : "other",
                        static_cast<long long>(box->buttons().size()));
            std::fflush(stdout);
            box->accept();
        });
        if (qEnvironmentVariableIsSet("FAILED_START_FOREIGN"))
            throw Foreign{};
        throw std::runtime_error("Form description damaged");
    });
}
