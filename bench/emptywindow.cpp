// The least a Qt Widgets program can be: one empty window, as large as the key reader's, and the event
// loop. The benchmarks start it beside the key reader to see what the reader's own start and memory cost.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Empty window"));
    window.resize(384, 214);
    window.show();
    return QApplication::exec();
}
