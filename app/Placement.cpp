/*
 * Moves a window's designed position just far enough to bring it inside a screen's available area.
 */
#include "Placement.h"

#include <QGuiApplication>
#include <QScreen>

namespace Placement {

QPoint fitInto(const QRect &area, const QPoint &designed, const QSize &size)
{
    QRect window(designed, size);
    if (window.right() > area.right())
        window.moveRight(area.right());
    if (window.bottom() > area.bottom())
        window.moveBottom(area.bottom());
    // Left and top come last so that they win: 900 wide in an area from 0 to 799, the window goes
    // to -100 first, then to 0.
    if (window.left() < area.left())
        window.moveLeft(area.left());
    if (window.top() < area.top())
        window.moveTop(area.top());
    return window.topLeft();
}

QPoint onScreen(const QPoint &designed, const QSize &size)
{
    const QScreen *screen = QGuiApplication::screenAt(designed);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? fitInto(screen->availableGeometry(), designed, size) : designed;
}

} // namespace Placement
