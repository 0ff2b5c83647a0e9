#pragma once
// The application's one window: menus, the toolbar with the browse and sort pickers, the
// cover grid and the list over one model, the empty and loading pages, the status line, and
// the conversations that follow the store's answers (database errors, details, the Kobo).
// The only place where the user drives the store.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMainWindow>
#include <QModelIndex>
#include <QString>
#include <QTimer>

#include "infodialogs/updatechecker.h"
#include "mainwindow/koboconversation.h"
#include "results/results.h"
#include "store/tomekeepstore.h"

class QAction;
class QComboBox;
class QLabel;
class QListView;
class QStackedWidget;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The pages of the central stack, in order.
    enum Page { GridPage = 0, ListPage = 1, EmptyPage = 2, LoadingPage = 3 };

    // The fixed part of the window's width; the scroll bar's extent is added to it.
    static constexpr int kContentWidth = 844;
    static constexpr int kInitialHeight = 818;
    static constexpr int kStackMinHeight = 612;
    static constexpr int kGeometrySaveDelayMs = 1000;

    TomekeepStore& store() { return m_store; }

protected:
    bool event(QEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

public Q_SLOTS:
    void onSearch();
    void onReload();
    void onSettings();
    void onBrowseChanged(int index);
    void onSortChanged(int index);
    void onViewMode(bool grid);
    void onLibraryBack();
    void onTileActivated(const QModelIndex& index);
    void onCounts(const QString& text);
    void onStatus(const QString& text, bool kobo, bool ok);
    void onLoading(bool loading);
    void onDbError(const QString& message);
    void showDbError(const QString& message);
    void onKoboOutcome(const QJsonObject& outcome);
    void onKoboResolved(const QJsonObject& resolution);
    void onHandoffOffer(const QString& ip);
    void onDetailReady(const DetailItem& details);
    void onHelp();
    void onAbout();
    void onChangelog();
    void onOpenDataFolder();
    void showContextMenu(const QPoint& position);
    void saveGeometrySetting();

private:
    void buildMenus();
    void buildToolbar();
    void buildPages();
    QListView* buildView(bool grid);
    void restoreGeometrySetting();
    void restoreToolbar();
    void refreshSortBox();
    void openDetail(int row);
    void openOnKobo(const BookItem& book);
    void carryOut(const KoboConversation::Choice& choice);
    QString viewModeText() const;
    KoboConversation::Book pendingBookRef() const;

    // Declared first, so it is built before any widget (it reads the settings and writes the
    // start-up line). It goes before the child widgets do; the views let go of its model
    // when the model is destroyed.
    TomekeepStore m_store;
    UpdateChecker m_updateChecker;

    QComboBox* m_browseBox = nullptr;
    QComboBox* m_sortBox = nullptr;
    QAction* m_backAction = nullptr;
    QListView* m_gridView = nullptr;
    QListView* m_listView = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_emptyPage = nullptr;
    QWidget* m_loadingPage = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    QAction* m_gridAction = nullptr;
    QAction* m_listAction = nullptr;

    // The book last chosen for details or "Open on Kobo"; a device answer that does not
    // name its book falls back to it.
    BookItem m_pendingBook;
    // The book and row of the outstanding details request: they stay its own, whatever is
    // chosen for the Kobo meanwhile.
    BookItem m_detailBook;
    int m_detailRow = -1;
    bool m_detailPending = false;
    bool m_statusSticky = false;
    bool m_dbErrorShowing = false;
    QTimer m_geometryTimer;
    // Started by an activation that navigated: the rest of that double click is ignored, so
    // its second click cannot land on whatever the new view shows under the pointer.
    QElapsedTimer m_navigatedClock;
};
