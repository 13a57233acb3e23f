#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where the window opens. Its designed position is in the original's pixels; on a scaled screen
// (QT_SCALE_FACTOR=2, say) that position may put much of the window, "Beenden" with it, off the screen.
namespace Placement {

// The designed position where a window of that size fits the area; otherwise moved just enough that
// the whole window is inside it (to its top left corner where the window is larger than the area).
QPoint fitInto(const QRect &area, const QPoint &designed, const QSize &size);

// The same for the available area of the screen that shows the designed position (the primary screen
// where none does).
QPoint onScreen(const QPoint &designed, const QSize &size);

} // namespace Placement
