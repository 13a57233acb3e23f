// The key reader as it is, but with each new panel text painted at once: after the window's own
// handler of a line or an answer has set it, the panel is repainted there and then (QWidget::repaint),
// instead of on the event loop's next pass. Only bench/peers.sh (--variants) runs it, to measure that
// way to the screen beside the program's own.
#include "Application.h"
#include "Unit1.h"

#include <QLabel>

int main(int, char **argv)
{
    return Application::Run(argv[0], [] {
        auto form = std::make_unique<TForm1>();
        auto *port = form->findChild<TApdComPort *>();
        QLabel *orvelo = form->findChild<QLabel *>(QStringLiteral("Panel1"));
        QLabel *dallas = form->findChild<QLabel *>(QStringLiteral("Panel2"));
        auto data = port->OnTriggerData;
        port->OnTriggerData = [data, dallas](TApdComPort &cp, std::uint16_t handle) {
            data(cp, handle);
            dallas->repaint();
        };
        auto avail = port->OnTriggerAvail;
        port->OnTriggerAvail = [avail, orvelo, dallas](TApdComPort &cp, std::uint16_t count) {
            avail(cp, count);
            orvelo->repaint();
            dallas->repaint();
        };
        return form;
    });
}
