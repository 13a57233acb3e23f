#pragma once

#include "KeyForms.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>

#include <array>
#include <optional>

class KeyDetails;
class KeyHistory;
class KeyHistoryWindow;
class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QPoint;

// What a technician needs to enrol a key, beside the window: each panel's context menu (right click,
// the Menu key, Shift+F10) with "Schlüsselnummer kopieren", "Schlüssel-Details …" and "Verlauf …", and
// the same as the window's shortcuts. The window tells it each text it gives a panel; it changes no
// widget of the window but the panels' context menu policy and accessible description.
class PanelKeys : public QObject {
    Q_OBJECT
public:
    // Panel 0 is the Orvelo panel, panel 1 the Dallas panel.
    PanelKeys(QMainWindow &window, QLabel &orvelo, QLabel &dallas);

    // The panel was given the reading's text; a text equal to the one it shows is no new event.
    void shown(QLabel &label, KeyForms::Reading reading);
    // The panel was blanked: it shows no key, and a key it showed is no longer known to be in.
    void blanked(QLabel &label);

    // What the panel's copy item copies: empty while it shows no key.
    QString keyOf(int panel) const;
    // The panel whose key was shown last of those that still show one, or none.
    std::optional<int> lastKeyPanel() const;

    QMenu *menuOf(int panel) const { return panels_[static_cast<std::size_t>(panel)].menu; }
    KeyDetails *openDetails(int panel);
    KeyHistoryWindow *openHistory();
    KeyHistory &history() const { return *history_; }

    static constexpr auto copyText = "Schlüsselnummer kopieren";
    static constexpr auto detailsText = "Schlüssel-Details …";
    static constexpr auto historyText = "Verlauf …";

private:
    struct Panel {
        QLabel *label = nullptr;
        QString name{};
        QMenu *menu = nullptr;
        QAction *copy = nullptr;
        std::string showing{}; // the text given last; empty when blanked
        bool showsKey = false;
        quint64 keyShownAs = 0;                    // order of the key shown, to find the last one
        std::optional<QElapsedTimer> keyInSince{}; // line mode: since the key shown now came
        std::optional<KeyForms::Reading> last{};   // the last reading other than "OUT"
        QDateTime lastAt{};
        KeyDetails *details = nullptr;
    };
    Panel &panelOf(const QLabel &label);
    int indexOf(const QLabel &label) const;
    void buildMenu(int panel);
    void popUp(int panel, const QPoint &global);
    void popUpByKeyboard();
    void copyKey(int panel) const;
    void copyLastKey() const;
    void detailsOfLastKey();
    bool eventFilter(QObject *watched, QEvent *event) override;

    QMainWindow &window_;
    std::array<Panel, 2> panels_;
    KeyHistory *history_;
    KeyHistoryWindow *historyWindow_ = nullptr;
    quint64 keysShown_ = 0;
};
