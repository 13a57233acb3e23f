/*
 * Keeps, for each of two panels, the text on show and the last reading, and offers them through
 * context menus, window shortcuts and separate details and history windows. State comes in through
 * shown and blanked: shown updates the panel, passes a reading on to its details window if there
 * is one, and adds an event to the history. Menu items know their panel by its index in panels_,
 * while the copy and details shortcuts ask lastKeyPanel for it. Menu, shortcut and event filter
 * handlers run through Application::guarded.
 */
#include "PanelKeys.h"

#include "Application.h"
#include "KeyDetails.h"
#include "KeyHistory.h"
#include "Placement.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>

#include <utility>

namespace {

constexpr std::string_view Out = "OUT";

// A window of its own opens beside the main window, right of it where there is room, else left of it:
// not over the panels whose key it is about, nor over "Beenden".
void placeBeside(QWidget &dialog, const QWidget &window)
{
    // The width decides the side below, so it has to be settled first.
    if (!dialog.testAttribute(Qt::WA_Resized)) // a size of its own stays
        dialog.adjustSize();
    const QRect frame = window.frameGeometry();
    const QRect area = window.screen()->availableGeometry();
    QPoint at(frame.right() + 1, frame.top());
    // With an area from 0 to 1919, a frame from 1000 to 1599 and a dialog 400 wide, 1600 + 400
    // passes 1919, so the dialog starts at 1000 - 400 = 600. Where the left has no room either,
    // fitInto moves it back inside the area, over the window if need be.
    if (at.x() + dialog.width() > area.right())
        at.setX(frame.left() - dialog.width());
    dialog.move(Placement::fitInto(area, at, dialog.size()));
}

} // namespace

PanelKeys::PanelKeys(QMainWindow &window, QLabel &orvelo, QLabel &dallas)
    : QObject(&window),
      window_(window), panels_{Panel{&orvelo, QStringLiteral("Orvelo")}, Panel{&dallas, QStringLiteral("Dallas")}},
      history_(new KeyHistory(this))
{
    using Application::guarded;
    for (int i = 0; i < 2; ++i) {
        buildMenu(i);
        QLabel *label = panels_[static_cast<std::size_t>(i)].label;
        label->setContextMenuPolicy(Qt::CustomContextMenu);
        label->setAccessibleDescription(QStringLiteral("Kontextmenü (Umschalt+F10): Schlüsselnummer kopieren, "
                                                       "Schlüssel-Details, Verlauf"));
        connect(label, &QWidget::customContextMenuRequested, this, [this, i, label](const QPoint &at) {
            guarded([this, i, label, at] { popUp(i, label->mapToGlobal(at)); })();
        });
    }
    // The window's own shortcuts; they sit on no menu of the window, whose menu bar stays as it is.
    const auto shortcut = [this](const QString &name, const QKeySequence &keys, auto handler) {
        auto *action = new QAction(name, &window_);
        action->setObjectName(name);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, guarded(std::move(handler)));
        window_.addAction(action);
    };
    shortcut(QStringLiteral("copyLastKey"), QKeySequence::Copy, [this] { copyLastKey(); });
    shortcut(QStringLiteral("detailsOfLastKey"), QKeySequence(Qt::CTRL | Qt::Key_D), [this] { detailsOfLastKey(); });
    shortcut(QStringLiteral("keyHistory"), QKeySequence(Qt::CTRL | Qt::Key_H), [this] { openHistory(); });
    // The Menu key reaches the window as a context menu event (below); Shift+F10 does so on Windows only.
    shortcut(QStringLiteral("panelMenu"), QKeySequence(Qt::SHIFT | Qt::Key_F10), [this] { popUpByKeyboard(); });
    window_.installEventFilter(this);
}

void PanelKeys::buildMenu(int panel)
{
    using Application::guarded;
    Panel &p = panels_[static_cast<std::size_t>(panel)];
    p.menu = new QMenu(&window_);
    p.menu->setObjectName(QStringLiteral("KeyMenu") + p.name);
    p.menu->setAccessibleName(QStringLiteral("Schlüssel: %1 Stift Nummer").arg(p.name));
    const auto item = [&p](const char *text, const QKeySequence &keys, auto handler) {
        QAction *action = p.menu->addAction(QString::fromUtf8(text));
        action->setShortcut(keys); // shown beside the item; in the window the window's shortcut acts
        // With window scope here too, Qt would find the same keys on two actions, call them
        // ambiguous and trigger neither.
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, p.menu, guarded(std::move(handler)));
        return action;
    };
    // Kept in the panel because popUp enables or disables this item each time the menu opens.
    p.copy = item(copyText, QKeySequence::Copy, [this, panel] { copyKey(panel); });
    item(detailsText, QKeySequence(Qt::CTRL | Qt::Key_D), [this, panel] { openDetails(panel); });
    p.menu->addSeparator();
    item(historyText, QKeySequence(Qt::CTRL | Qt::Key_H), [this] { openHistory(); });
}

PanelKeys::Panel &PanelKeys::panelOf(const QLabel &label)
{
    return panels_[static_cast<std::size_t>(indexOf(label))];
}

// Any label other than panel 0's counts as panel 1, so callers must pass one of the two given to
// the constructor.
int PanelKeys::indexOf(const QLabel &label) const
{
    return &label == panels_[0].label ? 0 : 1;
}

void PanelKeys::shown(QLabel &label, KeyForms::Reading reading)
{
    Panel &p = panelOf(label);
    // A repeated "OUT" or the same key again ends here, so it neither restarts the timer nor adds
    // to the history. After blanked the stored text is empty, and the same key counts as new.
    if (reading.shown == p.showing)
        return;
    p.showing = reading.shown;
    const QDateTime now = QDateTime::currentDateTime();
    KeyEvent event{now, p.name, reading.mode, QString::fromStdString(reading.shown), std::nullopt};
    if (reading.shown == Out) {
        // Only a timer started by a line mode reading gives a duration: a key shown at 10 s and
        // "OUT" at 15 s make 5000 ms. Otherwise keyInMs stays empty. The last reading is kept on
        // "OUT", so the details still have it.
        if (p.keyInSince)
            event.keyInMs = p.keyInSince->elapsed();
        p.keyInSince.reset();
        p.showsKey = false;
    } else {
        p.showsKey = reading.isKey();
        // One counter serves both panels, so that lastKeyPanel can compare their numbers.
        p.keyShownAs = ++keysShown_;
        if (reading.mode == KeyForms::Mode::Line)
            p.keyInSince.emplace().start();
        p.lastAt = now;
        // Must come before the move into p.last, which leaves the reading without its content.
        if (p.details)
            p.details->showReading(reading, now);
        p.last = std::move(reading);
    }
    history_->add(std::move(event));
}

// Adds nothing to the history and keeps the last reading for the details. With the timer gone, an
// "OUT" that follows carries no duration.
void PanelKeys::blanked(QLabel &label)
{
    Panel &p = panelOf(label);
    p.showing.clear();
    p.showsKey = false;
    p.keyInSince.reset();
}

QString PanelKeys::keyOf(int panel) const
{
    const Panel &p = panels_[static_cast<std::size_t>(panel)];
    // The last reading outlives "OUT" and blanking, so showsKey must be checked as well. KeyForms
    // has to be named, as copyText alone is the menu item's text in this class.
    return p.showsKey && p.last ? QString::fromStdString(KeyForms::copyText(*p.last)) : QString();
}

std::optional<int> PanelKeys::lastKeyPanel() const
{
    std::optional<int> last;
    for (int i = 0; i < 2; ++i) {
        const Panel &p = panels_[static_cast<std::size_t>(i)];
        // With Orvelo's key numbered 4 and Dallas's 5, the result is panel 1; once Dallas shows
        // "OUT" it is panel 0, and with both out there is none.
        if (p.showsKey && (!last || p.keyShownAs > panels_[static_cast<std::size_t>(*last)].keyShownAs))
            last = i;
    }
    return last;
}

void PanelKeys::popUp(int panel, const QPoint &global)
{
    for (const Panel &p : panels_) {
        if (p.menu->isVisible())
            return; // the Menu key may come as a shortcut and as an event at once
    }
    Panel &p = panels_[static_cast<std::size_t>(panel)];
    // Decided only at opening. If the key goes while the menu is open, copyKey asks keyOf again
    // and leaves the clipboard alone.
    p.copy->setEnabled(!keyOf(panel).isEmpty());
    p.menu->popup(global);
}

// From the keyboard: the menu of the panel that showed the last key, the Dallas panel (line mode's)
// where none does; the panels take no focus, as the window's tab order has none of them.
void PanelKeys::popUpByKeyboard()
{
    const int panel = lastKeyPanel().value_or(1);
    const QLabel *label = panels_[static_cast<std::size_t>(panel)].label;
    popUp(panel, label->mapToGlobal(label->rect().center()));
}

void PanelKeys::copyKey(int panel) const
{
    const QString key = keyOf(panel);
    if (!key.isEmpty())
        copyToClipboard(key);
}

void PanelKeys::copyLastKey() const
{
    if (const auto panel = lastKeyPanel())
        copyKey(*panel);
}

void PanelKeys::detailsOfLastKey()
{
    openDetails(lastKeyPanel().value_or(1));
}

KeyDetails *PanelKeys::openDetails(int panel)
{
    Panel &p = panels_[static_cast<std::size_t>(panel)];
    // Made on first use and placed only then, so a later call leaves it where the user moved it.
    // The pointer is never reset, so the window must not delete itself when closed.
    if (!p.details) {
        p.details = new KeyDetails(p.name, &window_);
        // Catches up on a reading that came before the window existed, with the time it was shown
        // rather than the time now.
        if (p.last)
            p.details->showReading(*p.last, p.lastAt);
        placeBeside(*p.details, window_);
    }
    p.details->show();
    p.details->raise();
    p.details->activateWindow();
    return p.details;
}

KeyHistoryWindow *PanelKeys::openHistory()
{
    // One window serves both panels; like the details window it is kept for reuse and placed only
    // once.
    if (!historyWindow_) {
        historyWindow_ = new KeyHistoryWindow(*history_, &window_);
        placeBeside(*historyWindow_, window_);
    }
    historyWindow_->show();
    historyWindow_->raise();
    historyWindow_->activateWindow();
    return historyWindow_;
}

bool PanelKeys::eventFilter(QObject *watched, QEvent *event)
{
    // A right click on the window itself is left to Qt; only a request from the keyboard is
    // answered here, and returning true keeps it from being handled twice.
    if (watched == &window_ && event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent *>(event)->reason() != QContextMenuEvent::Mouse) {
        Application::guarded([this] { popUpByKeyboard(); })();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
