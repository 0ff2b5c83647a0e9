/*
 * Main window: a toolbar and a stack of pages sit over the one model the store owns. Grid and list
 * views share that model, and page switches only change which view is shown. Store signals drive
 * the window: counts and device messages fill the status label, loading flips between the busy,
 * empty and view pages, and database errors, detail replies and device resolutions open modal
 * boxes. User actions go back into the store: browse mode, sort, drill-downs, reloads, detail
 * requests and device opens. Browse mode, sort, view mode and window geometry are written back to
 * settings as they change. Geometry is saved after a quiet interval measured by a single-shot
 * timer.
 */
#include "mainwindow/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "bookdialogs/bookinfodialog.h"
#include "bookdialogs/searchdialog.h"
#include "gallery/delegates.h"
#include "infodialogs/aboutdialog.h"
#include "infodialogs/helpdialog.h"
#include "mainwindow/sortpicker.h"
#include "settingsdialog/settingsdialog.h"
#include "theme/theme.h"
#include "updatecheck/updatecheck.h"

namespace {

constexpr int kToolbarSpacerWidth = 12;
constexpr int kToolbarFontBoost = 3;
constexpr int kGridSpacing = 12;
constexpr QSize kGridCell(200, 300);
constexpr QSize kListIconSize(54, 60);
constexpr int kBusyBarWidth = 200;

// Status colours: grey for library counts, green and orange for device messages that succeeded or
// failed.
const char kGrey[] = "color: gray";
const char kGreen[] = "color: green";
const char kOrange[] = "color: orange";

// An expanding spacer pushes every later toolbar item to the right edge; a fixed one leaves a
// 12-pixel gap.
QWidget* toolbarSpacer(QWidget* parent, bool expanding) {
    auto* spacer = new QWidget(parent);
    if (expanding) {
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    } else {
        spacer->setFixedWidth(kToolbarSpacerWidth);
        spacer->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    return spacer;
}

// The status label does not wrap, so line breaks become spaces; "\r\n" becomes two spaces.
QString oneLine(QString text) {
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// What a Save could not keep, for the user: the file, the passwords, or both. Empty when
// everything was kept.
QString saveProblemText(const QString& fileError,
                        const QList<AppSettings::UnstoredPassword>& unstored) {
    // Each problem becomes its own paragraph, and the paragraphs are joined with a blank line.
    QStringList parts;
    if (!fileError.isEmpty())
        parts.append(
            QStringLiteral("The settings could not be saved to %1: %2.\n"
                           "They are in use until Orvane Tomekeep is closed; the next start "
                           "will not have them.")
                .arg(QDir::toNativeSeparators(AppSettings::settingsPath()), fileError));
    if (!unstored.isEmpty()) {
        QStringList names;
        QStringList reasons;
        for (const AppSettings::UnstoredPassword& u : unstored) {
            names.append(u.kobo ? QStringLiteral("%1 (Kobo)").arg(u.key)
                                : QStringLiteral("%1 (SMB)").arg(u.key));
            // Reasons are deduplicated, so three passwords failing with the same keyring error
            // list that error once.
            if (!reasons.contains(u.error)) reasons.append(u.error);
        }
        parts.append(
            QStringLiteral("The passwords for %1 could not be stored in the system "
                           "keyring: %2\n"
                           "They are not kept anywhere else: they are in use until "
                           "Orvane Tomekeep is closed and will have to be entered again in "
                           "Settings after the next start.")
                .arg(names.join(QStringLiteral(", ")), reasons.join(QStringLiteral("; "))));
    }
    return parts.join(QStringLiteral("\n\n"));
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Orvane Tomekeep"));
    // The scroll bar's width is added, so the content keeps kContentWidth whether or not a scroll
    // bar shows. Fixing the width leaves only the height resizable.
    const int width = style()->pixelMetric(QStyle::PM_ScrollBarExtent) + kContentWidth;
    resize(width, kInitialHeight);
    setFixedWidth(width);

    buildMenus();
    buildToolbar();
    buildPages();

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setContentsMargins(12, 4, 12, 4);
    m_statusLabel->setWordWrap(false);
    // Titles and device output pass through here: markup in them stays text.
    m_statusLabel->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(m_statusLabel, 1);

    // Taken after every widget is in place, so the minimum covers the toolbar, the stack's minimum
    // and the status bar.
    setMinimumHeight(minimumSizeHint().height());
    restoreGeometrySetting();

    // Each move or resize restarts this timer, so geometry is written once the window has been
    // still for kGeometrySaveDelayMs, not on every step of a drag.
    m_geometryTimer.setSingleShot(true);
    m_geometryTimer.setInterval(kGeometrySaveDelayMs);
    connect(&m_geometryTimer, &QTimer::timeout, this, &MainWindow::saveGeometrySetting);

    connect(&m_store, &TomekeepStore::countsChanged, this, &MainWindow::onCounts);
    connect(&m_store, &TomekeepStore::statusChanged, this, &MainWindow::onStatus);
    connect(&m_store, &TomekeepStore::loadingChanged, this, &MainWindow::onLoading);
    connect(&m_store, &TomekeepStore::dbError, this, &MainWindow::onDbError);
    connect(&m_store, &TomekeepStore::koboOutcome, this, &MainWindow::onKoboOutcome);
    connect(&m_store, &TomekeepStore::koboResolved, this, &MainWindow::onKoboResolved);
    connect(&m_store, &TomekeepStore::handoffOffer, this, &MainWindow::onHandoffOffer);
    connect(&m_store, &TomekeepStore::detailReady, this, &MainWindow::onDetailReady);
    // The views keep their scroll position across a model reset: right for the same rows
    // refreshed, wrong for a new view (the authors' grid would open at the books' bottom).
    connect(&m_store, &TomekeepStore::newViewShown, this, [this] {
        m_gridView->scrollToTop();
        m_listView->scrollToTop();
    });

    // Runs after the store's signals are connected, so the view it sets up and the first reload
    // report back to this window.
    restoreToolbar();
    m_store.reload(false);
    if (m_store.settings().checkForUpdates) m_updateChecker.check(this, true);
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction* newWindow = file->addAction(QStringLiteral("&New Window"));
    newWindow->setShortcut(QKeySequence::New);
    // A second, independent process on the same settings; nothing is locked between them.
    connect(newWindow, &QAction::triggered, this,
            [] { QProcess::startDetached(QCoreApplication::applicationFilePath(), {}); });
    connect(file->addAction(QStringLiteral("&Settings…")), &QAction::triggered, this,
            &MainWindow::onSettings);
    connect(file->addAction(QStringLiteral("&Reload")), &QAction::triggered, this,
            &MainWindow::onReload);
    connect(file->addAction(QStringLiteral("&Open Data Folder")), &QAction::triggered, this,
            &MainWindow::onOpenDataFolder);
    file->addSeparator();
    // Closing the window (rather than quitting outright) saves its geometry on the way out.
    connect(file->addAction(QStringLiteral("E&xit")), &QAction::triggered, this, [this] {
        close();
        QCoreApplication::quit();
    });

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    connect(help->addAction(QStringLiteral("Orvane Tomekeep &Help")), &QAction::triggered, this,
            &MainWindow::onHelp);
    connect(help->addAction(QStringLiteral("View &Changelog")), &QAction::triggered, this,
            &MainWindow::onChangelog);
    help->addSeparator();
    connect(help->addAction(QStringLiteral("&About Orvane Tomekeep")), &QAction::triggered, this,
            &MainWindow::onAbout);
}

void MainWindow::buildToolbar() {
    QToolBar* bar = addToolBar(QStringLiteral("Main"));
    bar->setObjectName(QStringLiteral("mainToolbar"));
    bar->setMovable(false);

    m_backAction = bar->addAction(QStringLiteral("←"));
    m_backAction->setToolTip(QStringLiteral("Back to Library"));
    connect(m_backAction, &QAction::triggered, this, &MainWindow::onLibraryBack);

    bar->addWidget(toolbarSpacer(bar, false));
    m_browseBox = new QComboBox(bar);
    m_browseBox->setObjectName(QStringLiteral("browseBox"));
    // The item order must match TomekeepStore::Mode, because onBrowseChanged casts the index
    // straight to a Mode and restoreToolbar clamps the saved mode to 0..3.
    m_browseBox->addItems({QStringLiteral("Books"), QStringLiteral("Author"),
                           QStringLiteral("Series"), QStringLiteral("Tags")});
    m_browseBox->setToolTip(QStringLiteral("Browse: Books, Author, Series, or Tags"));
    bar->addWidget(m_browseBox);
    connect(m_browseBox, &QComboBox::currentIndexChanged, this, &MainWindow::onBrowseChanged);

    bar->addWidget(toolbarSpacer(bar, false));
    m_sortBox = new QComboBox(bar);
    m_sortBox->setObjectName(QStringLiteral("sortBox"));
    m_sortBox->setToolTip(QStringLiteral("Sort order"));
    bar->addWidget(m_sortBox);
    // The sort box starts empty; refreshSortBox fills it according to the current mode.
    connect(m_sortBox, &QComboBox::currentIndexChanged, this, &MainWindow::onSortChanged);

    bar->addSeparator();
    bar->addWidget(toolbarSpacer(bar, true));

    QAction* reload = bar->addAction(QStringLiteral("↻"));
    reload->setToolTip(QStringLiteral("Reload library (File → Reload)"));
    connect(reload, &QAction::triggered, this, &MainWindow::onReload);
    QAction* search = bar->addAction(QStringLiteral("🔍"));
    search->setToolTip(QStringLiteral("Search Books"));
    connect(search, &QAction::triggered, this, &MainWindow::onSearch);

    // Two plain checkable actions, not an exclusive group: onViewMode sets both marks.
    m_gridAction = bar->addAction(QStringLiteral("⊞"));
    m_gridAction->setCheckable(true);
    m_gridAction->setChecked(true);
    m_gridAction->setToolTip(QStringLiteral("Grid view"));
    connect(m_gridAction, &QAction::triggered, this, [this] { onViewMode(true); });
    m_listAction = bar->addAction(QStringLiteral("☰"));
    m_listAction->setCheckable(true);
    m_listAction->setToolTip(QStringLiteral("List view"));
    connect(m_listAction, &QAction::triggered, this, [this] { onViewMode(false); });

    QFont big = bar->font();
    // With a 9-point toolbar font, the other glyphs get 12 points and the grid glyph gets 18.
    const int bigPoints = bar->font().pointSize() + kToolbarFontBoost;
    big.setPointSize(bigPoints);
    // The grid glyph draws small in most fonts; it gets half as large again as the others,
    // which still leaves it room inside a button as high as theirs.
    QFont bigger = bar->font();
    bigger.setPointSize(bigPoints * 3 / 2);
    // The grid action is left out here because it gets the larger font below.
    for (QAction* action : {m_backAction, reload, search, m_listAction}) {
        if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action)))
            button->setFont(big);
    }
    auto* grid = qobject_cast<QToolButton*>(bar->widgetForAction(m_gridAction));
    auto* list = qobject_cast<QToolButton*>(bar->widgetForAction(m_listAction));
    if (grid != nullptr) {
        grid->setFont(bigger);
        // Sized by its own font it would stand taller than its neighbours and stretch the bar.
        if (list != nullptr) grid->setFixedHeight(list->sizeHint().height());
    }
}

QListView* MainWindow::buildView(bool grid) {
    auto* view = new QListView(this);
    view->setObjectName(grid ? QStringLiteral("gridView") : QStringLiteral("listView"));
    view->setAccessibleName(grid ? QStringLiteral("Cover grid") : QStringLiteral("Book list"));
    if (grid) {
        view->setViewMode(QListView::IconMode);
        view->setResizeMode(QListView::Adjust);
        view->setMovement(QListView::Static);
        view->setSpacing(kGridSpacing);
        view->setGridSize(kGridCell);
        view->setMinimumHeight(kStackMinHeight);
    } else {
        view->setViewMode(QListView::ListMode);
        view->setIconSize(kListIconSize);
    }
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setUniformItemSizes(true);
    // Both views share the store's one model, so switching views does not reload or copy rows.
    view->setModel(m_store.model());
    if (grid)
        view->setItemDelegate(new TileDelegate(this));
    else
        view->setItemDelegate(new ListDelegate(this));
    view->setAttribute(Qt::WA_MouseTracking);
    view->setMouseTracking(true);
    view->viewport()->setCursor(Qt::PointingHandCursor);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // A double click sends clicked and then activated to the same slot; onTileActivated uses
    // m_navigatedClock to drop the second one after a drill-down.
    connect(view, &QListView::clicked, this, &MainWindow::onTileActivated);
    connect(view, &QListView::activated, this, &MainWindow::onTileActivated);
    connect(view, &QListView::customContextMenuRequested, this, &MainWindow::showContextMenu);
    return view;
}

void MainWindow::buildPages() {
    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("stack"));
    m_stack->setMinimumHeight(kStackMinHeight);

    m_gridView = buildView(true);
    m_listView = buildView(false);
    // Pages are added in this order, grid, list, empty, loading, and setCurrentIndex reaches them
    // through GridPage, ListPage, EmptyPage and LoadingPage, so the order must stay.
    m_stack->addWidget(m_gridView);
    m_stack->addWidget(m_listView);

    m_emptyPage = new QWidget(m_stack);
    m_emptyPage->setObjectName(QStringLiteral("emptyPage"));
    auto* empty = new QVBoxLayout(m_emptyPage);
    empty->addStretch();
    m_emptyLabel = new QLabel(QStringLiteral("No books"), m_emptyPage);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    empty->addWidget(m_emptyLabel, 0, Qt::AlignHCenter);
    auto* hint = new QLabel(QStringLiteral("Set the SMB server and Calibre path in Settings → SMB"),
                            m_emptyPage);
    hint->setAlignment(Qt::AlignCenter);
    empty->addWidget(hint, 0, Qt::AlignHCenter);
    auto* openSettings = new QPushButton(QStringLiteral("Open Settings"), m_emptyPage);
    connect(openSettings, &QPushButton::clicked, this, &MainWindow::onSettings);
    empty->addWidget(openSettings, 0, Qt::AlignHCenter);
    empty->addStretch();
    m_stack->addWidget(m_emptyPage);

    m_loadingPage = new QWidget(m_stack);
    m_loadingPage->setObjectName(QStringLiteral("loadingPage"));
    auto* loading = new QVBoxLayout(m_loadingPage);
    loading->addStretch();
    auto* busy = new QProgressBar(m_loadingPage);
    // A 0..0 range makes the bar an endless busy indicator rather than a percentage.
    busy->setRange(0, 0);
    busy->setFixedWidth(kBusyBarWidth);
    loading->addWidget(busy, 0, Qt::AlignHCenter);
    auto* loadingLabel = new QLabel(QStringLiteral("Loading…"), m_loadingPage);
    loadingLabel->setAlignment(Qt::AlignCenter);
    loading->addWidget(loadingLabel, 0, Qt::AlignHCenter);
    loading->addStretch();
    m_stack->addWidget(m_loadingPage);

    setCentralWidget(m_stack);
}

// ---- view state ----

void MainWindow::restoreToolbar() {
    const AppSettings& settings = m_store.settings();
    // Saved values outside the enums are clamped: a browseMode of 7 becomes 3 and a negative
    // sortOrder becomes 0.
    const auto mode = TomekeepStore::Mode(qBound(0, settings.browseMode, 3));
    const auto sort = TomekeepStore::Sort(qBound(0, settings.sortOrder, 4));
    m_store.setInitialView(mode, sort);
    {
        // Blocked so that restoring the index does not run onBrowseChanged, which would set the
        // mode again and save the view.
        const QSignalBlocker blocker(m_browseBox);
        m_browseBox->setCurrentIndex(mode);
    }
    refreshSortBox();
    // Any saved value other than "list", including an empty one, restores the grid.
    onViewMode(settings.viewMode != QLatin1String("list"));
}

void MainWindow::refreshSortBox() {
    const SortPicker::Fill fill =
        SortPicker::fillFor(m_store.mode(), m_store.drillKind(), m_store.sort());
    // Blocked so that clearing and refilling the box does not pass a transient index to
    // onSortChanged.
    const QSignalBlocker blocker(m_sortBox);
    m_sortBox->clear();
    m_sortBox->addItems(fill.entries);
    m_sortBox->setCurrentIndex(fill.selected);
}

QString MainWindow::viewModeText() const {
    return m_gridAction->isChecked() ? QStringLiteral("grid") : QStringLiteral("list");
}

void MainWindow::onSortChanged(int index) {
    // The sort is found from the entry's text, not its index, because the entries differ from one
    // mode and drill-down to the next.
    m_store.setSort(SortPicker::sortForEntry(m_sortBox->itemText(index)));
    m_store.saveView(viewModeText());
}

void MainWindow::onBrowseChanged(int index) {
    // Navigating clears the sticky device message, so the next counts line is shown again.
    m_statusSticky = false;
    m_store.setMode(TomekeepStore::Mode(index));
    // Refilled after setMode, because the sort entries depend on the new mode.
    refreshSortBox();
    m_store.saveView(viewModeText());
}

void MainWindow::onViewMode(bool grid) {
    // Both marks are set by hand because the two actions are not in an exclusive group.
    m_gridAction->setChecked(grid);
    m_listAction->setChecked(!grid);
    m_stack->setCurrentIndex(grid ? GridPage : ListPage);
    m_store.saveView(viewModeText());
}

void MainWindow::onReload() {
    m_statusSticky = false;
    m_store.reload(true);
    // A reload may leave a drill-down, which changes the sort entries on offer.
    refreshSortBox();
}

void MainWindow::onLibraryBack() {
    m_statusSticky = false;
    m_store.reload(false);
    refreshSortBox();
}

void MainWindow::onLoading(bool loading) {
    if (loading) {
        m_stack->setCurrentIndex(LoadingPage);
        return;
    }
    // An empty model shows the empty page whatever the view mode; otherwise the checked view comes
    // back.
    if (m_store.model()->rowCount() > 0)
        m_stack->setCurrentIndex(m_gridAction->isChecked() ? GridPage : ListPage);
    else
        m_stack->setCurrentIndex(EmptyPage);
}

void MainWindow::onCounts(const QString& text) {
    // While a device message is sticky, counts updates leave it in place until navigation, a
    // reload or an empty device line clears it.
    if (m_statusSticky) return;
    m_statusLabel->setText(oneLine(text));
    m_statusLabel->setStyleSheet(QLatin1String(kGrey));
}

void MainWindow::onStatus(const QString& text, bool kobo, bool ok) {
    if (!kobo) {
        // Only the store's details time-out arrives this way: that request is over.
        m_detailPending = false;
        onCounts(text);
        return;
    }
    const QString line = oneLine(text);
    // An empty device line clears the label and lets counts through again.
    m_statusSticky = !line.isEmpty();
    m_statusLabel->setText(line);
    m_statusLabel->setStyleSheet(QLatin1String(ok ? kGreen : kOrange));
}

void MainWindow::onTileActivated(const QModelIndex& index) {
    if (!index.isValid()) return;
    // The second half of a double click whose first half navigated: the rows under the
    // pointer may already be the new view's.
    if (m_navigatedClock.isValid() &&
        m_navigatedClock.elapsed() < QApplication::doubleClickInterval())
        return;

    const int row = index.row();
    const QString kind = m_store.shownKind();
    // A book row opens its details; rows of other kinds drill into the books they group.
    if (kind == QLatin1String("books")) {
        openDetail(row);
        return;
    }
    // Series and authors are drilled by id, while tags go by their name alone.
    const qint64 id = m_store.model()->idAt(row);
    const QString name = index.data(BookModel::TitleRole).toString();
    if (kind == QLatin1String("tags"))
        m_store.drillTag(name);
    else if (kind == QLatin1String("series"))
        m_store.drillSeries(id, name);
    else if (kind == QLatin1String("authors"))
        m_store.drillAuthor(id, name);
    else
        return;
    // Started only after a real drill-down; opening details or an unknown kind leaves it alone.
    m_navigatedClock.start();
    refreshSortBox();
}

// ---- details ----

void MainWindow::openDetail(int row) {
    // One detail request at a time: clicks are ignored until onDetailReady, a time-out status or a
    // database error clears the flag.
    if (m_detailPending) return;
    // The book also becomes the fallback that pendingBookRef hands to the device conversation.
    m_pendingBook = m_store.model()->bookAt(row);
    m_detailBook = m_pendingBook;
    m_detailRow = row;
    m_detailPending = true;
    m_store.requestDetail(m_detailBook.id);
}

void MainWindow::onDetailReady(const DetailItem& details) {
    // A reply that arrives after the request was given up is dropped.
    if (!m_detailPending) return;
    m_detailPending = false;
    // A local copy is used because exec runs a nested loop in which openDetail may replace
    // m_detailBook.
    const BookItem book = m_detailBook;
    BookInfoDialog dialog(book, details, &m_store, this);
    // The row may hold another book by now (a reload, a new view): its cover only while it
    // still shows this one.
    BookModel* model = m_store.model();
    if (m_detailRow >= 0 && m_detailRow < model->rowCount() &&
        model->idAt(m_detailRow) == book.id) {
        const QPixmap cover =
            model->data(model->index(m_detailRow, 0), BookModel::CoverRole).value<QPixmap>();
        if (!cover.isNull()) dialog.setCover(cover);
    }
    dialog.exec();
}

void MainWindow::showContextMenu(const QPoint& position) {
    auto* view = qobject_cast<QListView*>(sender());
    if (view == nullptr) return;
    const QModelIndex index = view->indexAt(position);
    // Only book rows get a menu; author, series and tag rows have none.
    if (!index.isValid() || !m_store.showingBooks()) return;
    const int row = index.row();
    // Read before the menu opens, because its nested loop may let the model change under the row.
    const BookItem book = m_store.model()->bookAt(row);
    QMenu menu(this);
    QAction* details = menu.addAction(QStringLiteral("Show Details"));
    QAction* kobo = menu.addAction(QStringLiteral("Open on Kobo"));
    QAction* chosen = menu.exec(view->viewport()->mapToGlobal(position));
    if (chosen == details)
        openDetail(row);
    else if (chosen == kobo)
        openOnKobo(book);
}

void MainWindow::openOnKobo(const BookItem& book) {
    // Set before the request, so the answer's conversation falls back to this book for any field
    // the answer leaves out.
    m_pendingBook = book;
    m_store.openOnKobo(book.id, book.title, book.author);
}

// ---- library errors ----

void MainWindow::onDbError(const QString& message) {
    // A database error ends any pending detail request, so details can be asked for again.
    m_detailPending = false;
    // Without a configured source, errors are not shown, and while one box is open further errors
    // are dropped.
    if (!m_store.settings().hasSource() || m_dbErrorShowing) return;
    m_dbErrorShowing = true;
    // Never inside the store's emission: the box runs a nested loop.
    QTimer::singleShot(0, this, [this, message] { showDbError(message); });
}

void MainWindow::showDbError(const QString& message) {
    QMessageBox box(
        QMessageBox::Warning, QStringLiteral("Calibre Database"),
        message +
            QStringLiteral("\nDetails saved to errors.log in the data folder.\n\nOpen Settings?"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
    const int answer = box.exec();
    // Cleared before acting, so an error raised by the reload or the new settings can show its own
    // box.
    m_dbErrorShowing = false;
    // Yes opens Settings, No reloads the library, and Cancel only closes the box.
    if (answer == QMessageBox::Yes) {
        onSettings();
    } else if (answer == QMessageBox::No) {
        m_store.reload(false);
        refreshSortBox();
    }
}

// ---- dialogs ----

void MainWindow::onSettings() {
    SettingsDialog dialog(m_store.settings(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    const AppSettings settings = dialog.settings();
    QString fileError;
    // A failed save with no message still counts as a file problem, so the user is told.
    if (!AppSettings::save(settings, &fileError) && fileError.isEmpty())
        fileError = QStringLiteral("unknown error");
    // What could not be kept is in effect all the same, for this run.
    m_store.setSettings(settings);
    applyTheme(settings.themePreference);
    m_store.reload(true);
    refreshSortBox();
    // The file's trouble is known now and told at once; the keyring answers later (a locked
    // one may first ask to be unlocked, a hung one counts as failed only after its bound) and
    // its trouble follows in a box of its own, never on top of the file's. The window stays
    // usable meanwhile.
    const auto showProblem = [this](const QString& text) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Settings"), text, QMessageBox::Ok,
                        this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    struct Told {
        bool fileBoxOpen = false;
        QString keyringText;  // kept while the file's box is open
    };
    // Shared because the keyring callback can run after this method has returned. fileBoxOpen is
    // true only while the file's box may be open.
    const auto told = std::make_shared<Told>(Told{!fileError.isEmpty(), {}});
    AppSettings::whenPasswordsStored(
        settings, this, [showProblem, told](const QList<AppSettings::UnstoredPassword>& unstored) {
            const QString text = saveProblemText({}, unstored);
            if (text.isEmpty()) return;
            // A keyring result that arrives while the file's box is open, whether from its nested
            // loop or at once, is held and shown after that box closes.
            if (told->fileBoxOpen)
                told->keyringText = text;
            else
                showProblem(text);
        });
    // With no file error the flag was false from the start, so the callback shows keyring trouble
    // by itself.
    if (fileError.isEmpty()) return;
    showProblem(saveProblemText(fileError, {}));
    told->fileBoxOpen = false;
    if (!told->keyringText.isEmpty()) showProblem(told->keyringText);
}

void MainWindow::onSearch() {
    SearchDialog dialog(m_store.settings(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    m_store.runSearch(dialog.params());
    // A search replaces the shown rows, which can change the sort entries on offer.
    refreshSortBox();
}

void MainWindow::onHelp() {
    HelpDialog dialog(this);
    dialog.exec();
}

void MainWindow::onAbout() {
    AboutDialog dialog(this);
    dialog.exec();
}

void MainWindow::onChangelog() { QDesktopServices::openUrl(updatesite::changelog()); }

void MainWindow::onOpenDataFolder() {
    const QString folder = QFileInfo(AppSettings::settingsPath()).absolutePath();
    // The folder is created first, so opening it works before any settings have been written.
    QDir().mkpath(folder);
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Data Folder"),
                    QStringLiteral("Could not open:\n") + folder, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// ---- the Kobo ----

KoboConversation::Book MainWindow::pendingBookRef() const {
    return {m_pendingBook.id, m_pendingBook.title, m_pendingBook.author};
}

void MainWindow::carryOut(const KoboConversation::Choice& choice) {
    // Nothing, which every cancelled conversation returns, leaves the store untouched.
    switch (choice.kind) {
        case KoboConversation::Choice::OpenPath:
            m_store.openKoboPath(choice.path, choice.title);
            break;
        case KoboConversation::Choice::Sync: m_store.syncOnKobo(choice.id, choice.title); break;
        case KoboConversation::Choice::Nothing: break;
    }
}

void MainWindow::onKoboOutcome(const QJsonObject& outcome) {
    // Only "opened" is silent; any other status shows the answer's message as a failure.
    if (outcome.value(QLatin1String("status")).toString() == QLatin1String("opened")) return;
    KoboConversation::showFailure(KoboConversation::boxParent(this),
                                  outcome.value(QLatin1String("message")).toString());
}

void MainWindow::onKoboResolved(const QJsonObject& resolution) {
    // boxParent puts the boxes over a details dialog when the open began there, not behind it.
    carryOut(KoboConversation::onResolved(KoboConversation::boxParent(this), resolution,
                                          pendingBookRef()));
}

void MainWindow::onHandoffOffer(const QString& ip) {
    Q_UNUSED(ip);
    // Answered exactly once, however the box ends: the store holds the open until then.
    m_store.answerHandoff(KoboConversation::askHandoff(this));
}

// ---- geometry and activation ----

void MainWindow::restoreGeometrySetting() {
    const QByteArray saved = m_store.settings().windowGeometry;
    // No saved geometry keeps the default size and placement the system chooses.
    if (saved.isEmpty()) return;
    restoreGeometry(saved);
    const QPoint centre = frameGeometry().center();
    // If the restored frame's centre lies on no screen, for example after a monitor was removed,
    // the window is centred on the primary screen's free area.
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().contains(centre)) return;
    }
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary == nullptr) return;
    const QRect available = primary->availableGeometry();
    move(available.center() - QPoint(width() / 2, height() / 2));
}

void MainWindow::saveGeometrySetting() {
    // The whole settings are saved with the new geometry, and the store receives the same copy so
    // later saves keep it. A failed write here is not reported.
    AppSettings settings = m_store.settings();
    settings.windowGeometry = saveGeometry();
    AppSettings::save(settings);
    m_store.setSettings(settings);
}

bool MainWindow::event(QEvent* e) {
    // Each activation asks the store to check whether the library metadata has gone stale.
    if (e->type() == QEvent::WindowActivate) m_store.probeMetadataStale();
    return QMainWindow::event(e);
}

void MainWindow::moveEvent(QMoveEvent* e) {
    QMainWindow::moveEvent(e);
    m_geometryTimer.start();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    m_geometryTimer.start();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // The pending timeout would not fire after closing, so geometry is saved at once and the timer
    // is stopped so it cannot save twice.
    m_geometryTimer.stop();
    saveGeometrySetting();
    QMainWindow::closeEvent(e);
}
