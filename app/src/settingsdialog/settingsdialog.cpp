/*
 * Edits a private copy of AppSettings in a dialog of four groups (library source, SMB, Kobo,
 * general). Widgets are filled from the copy, and their handlers write edits back into it.
 * accept() folds the SMB fields in, forgets the host keys of Kobo addresses that left the list,
 * and closes. Every test button and the stacking-fix install runs its work on the global thread
 * pool through runInBackground and shows the result on the GUI thread. Kobo rows are torn down and
 * rebuilt from the copy's koboIps after each change to the list, the default or the shown
 * passwords; m_rebuildingRows and m_leftKobos carry state across those rebuilds.
 */
#include "settingsdialog/settingsdialog.h"

#include "kobojob/kobojob.h"
#include "settingsdialog/settingsprobes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

constexpr int kDialogWidth = 778;
constexpr int kDialogHeight = 640;
// Fraction of the screen's available height the window may take; capHeight turns an available
// height of 1000 px into a cap of 800 px.
constexpr double kMaxScreenShare = 0.8;
// Pixels added to the bold width of kFail, so a pill keeps room around its verdict text.
constexpr int kPillAir = 8;
constexpr int kLocalDirMinWidth = 240;
constexpr int kKoboAddressWidth = 150;
constexpr int kKoboPasswordWidth = 100;
// A failed install shows at most this many characters of the job's message, so one long output
// cannot flood the status label.
constexpr int kInstallMessageMax = 120;
constexpr int kIconButtonWidth = 40;  // the star and the bin hold one symbol each

// The verdict texts; fixPillWidth sizes every pill from kFail.
const QString kPass = QStringLiteral("Pass");
const QString kFail = QStringLiteral("Fail");
const QString kStarOn = QStringLiteral("★");
const QString kStarOff = QStringLiteral("☆");
const QString kStarStyle = QStringLiteral("color: goldenrod; font-weight: bold; font-size: 14pt;");

// Addresses and hosts read best in a fixed-width face; "Consolas" is missing on most Linux
// desktops, so the hint lets the system pick its own monospace font.
QFont monospaceFont() {
    QFont font(QStringLiteral("Consolas"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

// Called only from the background callbacks, after their QPointer check, so `pill` is still alive
// here.
void showVerdict(QLabel* pill, bool pass) {
    pill->setText(pass ? kPass : kFail);
    pill->setStyleSheet(QStringLiteral("font-weight: bold; color: %1")
                            .arg(pass ? QStringLiteral("green") : QStringLiteral("red")));
}

// Starts `task` on the global pool; `done` gets its result on the GUI thread unless the
// dialog went away first (the watcher is the dialog's child and goes with it).
template <typename Result, typename Task, typename Done>
void runInBackground(QDialog* dialog, Task task, Done done) {
    // Parenting the watcher to the dialog ties its lifetime and its connection to the dialog. With
    // the dialog as the connection's context, `done` runs on the GUI thread.
    auto* watcher = new QFutureWatcher<Result>(dialog);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, dialog, [watcher, done] {
        // deleteLater only queues the deletion, so the result() read on the next line still
        // reaches a live watcher.
        watcher->deleteLater();
        done(watcher->result());
    });
    // The future is set after the connection exists, so a task that finishes at once still emits
    // finished to the lambda.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(task)));
}

}  // namespace

// Takes the settings by value and keeps them in m_settings; every later edit goes to this copy
// only.
SettingsDialog::SettingsDialog(AppSettings settings, QWidget* parent)
    : QDialog(parent), m_settings(std::move(settings)) {
    setWindowTitle(QStringLiteral("Settings"));
    resize(kDialogWidth, kDialogHeight);
    // With a fixed width and no horizontal scroll bar, only the height can vary; capHeight governs
    // it.
    setFixedWidth(kDialogWidth);

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    // Lets the content widget stretch to the viewport's width instead of keeping its own size
    // hint.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* body = new QVBoxLayout(content);
    buildLibraryGroup(body);
    buildSmbGroup(body);
    buildKoboGroup(body);
    buildGeneralGroup(body);
    body->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Save emits accepted, which lands in the overridden accept() below.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    outer->addWidget(buttons);

    // Widgets take their values from the copy before any handler is connected, so that
    // showing a value never rewrites it (a stored "Local" or theme 5 stays until changed).
    const bool local = m_settings.librarySource == QLatin1String("local");
    (local ? m_localRadio : m_smbRadio)->setChecked(true);
    // Only m_smbRadio is connected. Its toggled signal fires whichever radio the user picks,
    // because the two are exclusive siblings. Connecting after setChecked keeps the initial check
    // from calling onSourceChanged.
    connect(m_smbRadio, &QRadioButton::toggled, this, &SettingsDialog::onSourceChanged);
    // The comparison above is exact, so any stored value other than "local" is written back here
    // as "smb".
    m_settings.librarySource = local ? QStringLiteral("local") : QStringLiteral("smb");
    m_localDir->setEnabled(local);

    // Builds the Kobo rows from the copy; sizing waits until the rows exist, so adjustSize counts
    // them.
    refreshKoboRows();
    adjustSize();
    capHeight();
}

// Measured with a bold font because showVerdict makes the text bold. The label's minimum width
// then holds either verdict without the row shifting.
void SettingsDialog::fixPillWidth(QLabel* pill) {
    QFont bold = pill->font();
    bold.setWeight(QFont::Bold);
    pill->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(kFail) + kPillAir);
}

void SettingsDialog::buildLibraryGroup(QVBoxLayout* body) {
    auto* group = new QGroupBox(QStringLiteral("Library Source"));
    auto* layout = new QVBoxLayout(group);

    auto* radios = new QHBoxLayout;
    m_smbRadio = new QRadioButton(QStringLiteral("SMB"));
    m_smbRadio->setObjectName(QStringLiteral("smbRadio"));
    m_localRadio = new QRadioButton(QStringLiteral("Local"));
    m_localRadio->setObjectName(QStringLiteral("localRadio"));
    radios->addWidget(m_smbRadio);
    radios->addWidget(m_localRadio);
    radios->addStretch();
    layout->addLayout(radios);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Local Calibre Path")));
    // Starts from the copy's localLibraryDir; onBrowse and typing change only the field until a
    // test or Save reads it back.
    m_localDir = new QLineEdit(m_settings.localLibraryDir);
    m_localDir->setObjectName(QStringLiteral("localDirEdit"));
    m_localDir->setMinimumWidth(kLocalDirMinWidth);
    m_localDir->setPlaceholderText(QStringLiteral("Choose a Calibre folder…"));
    row->addWidget(m_localDir);
    auto* browse = new QPushButton(QStringLiteral("Browse"));
    connect(browse, &QPushButton::clicked, this, &SettingsDialog::onBrowse);
    row->addWidget(browse);
    auto* test = new QPushButton(QStringLiteral("Test"));
    test->setObjectName(QStringLiteral("localTestButton"));
    connect(test, &QPushButton::clicked, this, &SettingsDialog::onTestLocal);
    row->addWidget(test);
    m_localPill = new QLabel;
    m_localPill->setObjectName(QStringLiteral("localPill"));
    fixPillWidth(m_localPill);
    row->addWidget(m_localPill);
    row->addStretch();
    layout->addLayout(row);
    body->addWidget(group);
}

void SettingsDialog::buildSmbGroup(QVBoxLayout* body) {
    auto* group = new QGroupBox(QStringLiteral("SMB"));
    auto* form = new QFormLayout(group);
    // Only the primary server and its first share are shown. With no server, or a server without
    // shares, the matching fields start empty.
    const SmbServer* server = m_settings.primaryServer();
    const SmbShare* share = server && !server->shares.isEmpty() ? &server->shares.first() : nullptr;

    auto field = [](const char* name, const QString& placeholder, const QString& text) {
        auto* edit = new QLineEdit(text);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    // An entry, the button that tests it, and the pill that tells how the test went.
    auto testedRow = [this](QLineEdit* edit, const char* buttonName, const QString& buttonText,
                            void (SettingsDialog::*slot)(), const char* pillName, QLabel** pill) {
        auto* button = new QPushButton(buttonText);
        button->setObjectName(QString::fromLatin1(buttonName));
        connect(button, &QPushButton::clicked, this, slot);
        *pill = new QLabel;
        (*pill)->setObjectName(QString::fromLatin1(pillName));
        fixPillWidth(*pill);
        auto* row = new QHBoxLayout;
        row->addWidget(edit);
        row->addWidget(button);
        row->addWidget(*pill);
        return row;
    };

    m_smbHost =
        field("smbHostEdit", QStringLiteral("hostname or IP"), server ? server->host : QString());
    m_smbHost->setFont(monospaceFont());
    form->addRow(QStringLiteral("SMB Server"),
                 testedRow(m_smbHost, "smbTestButton", QStringLiteral("Test SMB"),
                           &SettingsDialog::onTestSmb, "serverPill", &m_serverPill));

    m_smbShare = field("shareEdit", QStringLiteral("share name"), share ? share->name : QString());
    form->addRow(QStringLiteral("Share"), m_smbShare);

    m_smbPath = field("calibrePathEdit", QStringLiteral("folder of metadata.db, e.g. calibre/"),
                      share ? share->calibreMetadataPath : QString());
    m_smbPath->setToolTip(QStringLiteral(
        "Folder or database file inside the share, e.g. calibre or calibre/metadata.db"));
    form->addRow(QStringLiteral("SMB Calibre Path"),
                 testedRow(m_smbPath, "calibreTestButton", QStringLiteral("Test Calibre"),
                           &SettingsDialog::onTestDb, "calibrePill", &m_pathPill));

    m_smbUser = field("userEdit", QStringLiteral("username"), server ? server->user : QString());
    form->addRow(QStringLiteral("User"), m_smbUser);

    // The password comes from the copy, keyed by the primary server's host.
    m_smbPassword = field("passwordEdit", QStringLiteral("Required"),
                          server ? m_settings.smbPassword(server->host) : QString());
    m_smbPassword->setEchoMode(QLineEdit::Password);
    auto* show = new QPushButton(QStringLiteral("Show"));
    show->setObjectName(QStringLiteral("showPasswordButton"));
    show->setCheckable(true);
    connect(show, &QPushButton::toggled, this, &SettingsDialog::onShowPass);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m_smbPassword);
    passwordRow->addWidget(show);
    form->addRow(QStringLiteral("Password"), passwordRow);

    m_smbDomain =
        field("domainEdit", QStringLiteral("optional"), server ? server->domain : QString());
    form->addRow(QStringLiteral("Domain"), m_smbDomain);
    body->addWidget(group);
}

void SettingsDialog::buildKoboGroup(QVBoxLayout* body) {
    auto* group = new QGroupBox(QStringLiteral("Kobo"));
    auto* layout = new QVBoxLayout(group);
    // The layout refreshKoboRows empties and refills. Once it sits in the group's layout, its
    // parentWidget() is the group, which addKoboRow uses as the parent of each row's widgets.
    m_koboRows = new QVBoxLayout;
    layout->addLayout(m_koboRows);

    auto* addRow = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add"));
    add->setObjectName(QStringLiteral("koboAddButton"));
    connect(add, &QPushButton::clicked, this, &SettingsDialog::onKoboAdd);
    addRow->addWidget(add);
    m_installButton = new QPushButton(QStringLiteral("Install stacking fix"));
    m_installButton->setObjectName(QStringLiteral("koboInstallButton"));
    m_installButton->setToolTip(
        QStringLiteral("Install the KOReader stacking-fix on the active Kobo (needs key login)"));
    connect(m_installButton, &QPushButton::clicked, this, &SettingsDialog::installStackingFix);
    addRow->addWidget(m_installButton);
    m_koboAddField = new QLineEdit;
    m_koboAddField->setObjectName(QStringLiteral("koboAddEdit"));
    m_koboAddField->setPlaceholderText(QStringLiteral("Kobo IP address"));
    m_koboAddField->setFont(monospaceFont());
    m_koboAddField->setFixedWidth(kKoboAddressWidth);
    addRow->addWidget(m_koboAddField);
    addRow->addStretch();
    layout->addLayout(addRow);

    auto* help = new QLabel(QStringLiteral(
        "Star selects default for Read on Kobo. IP + password edit in place; password is optional. "
        "Test checks the connection. Fix installs the KOReader stacking-fix on the active Kobo "
        "(needs key login)."));
    help->setWordWrap(true);
    help->setStyleSheet(QStringLiteral("color: gray"));
    layout->addWidget(help);

    m_koboStatus = new QLabel;
    m_koboStatus->setObjectName(QStringLiteral("koboStatus"));
    m_koboStatus->setWordWrap(true);
    m_koboStatus->setStyleSheet(QStringLiteral("color: gray"));
    layout->addWidget(m_koboStatus);
    body->addWidget(group);
}

void SettingsDialog::buildGeneralGroup(QVBoxLayout* body) {
    auto* group = new QGroupBox(QStringLiteral("General"));
    auto* layout = new QVBoxLayout(group);

    auto* themeRow = new QHBoxLayout;
    themeRow->addWidget(new QLabel(QStringLiteral("Theme")));
    m_theme = new QComboBox;
    m_theme->setObjectName(QStringLiteral("themeBox"));
    m_theme->addItems({QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")});
    // The index is clamped only for display. themePreference changes only when the user picks
    // another entry, so a stored 5 shows as Dark and stays 5.
    m_theme->setCurrentIndex(qBound(0, m_settings.themePreference, 2));
    connect(m_theme, &QComboBox::currentIndexChanged, this, &SettingsDialog::onThemeChanged);
    themeRow->addWidget(m_theme);
    themeRow->addStretch();
    layout->addLayout(themeRow);

    m_checkUpdates = new QCheckBox(QStringLiteral("Check for updates at startup"));
    m_checkUpdates->setObjectName(QStringLiteral("updatesCheck"));
    m_checkUpdates->setChecked(m_settings.checkForUpdates);
    // Each box writes its flag straight into the copy on every toggle.
    connect(m_checkUpdates, &QCheckBox::toggled, this,
            [this](bool on) { m_settings.checkForUpdates = on; });
    layout->addWidget(m_checkUpdates, 0, Qt::AlignLeft);

    m_diagLogging = new QCheckBox(QStringLiteral("Diagnostic logging"));
    m_diagLogging->setObjectName(QStringLiteral("diagCheck"));
    m_diagLogging->setToolTip(QStringLiteral("Log per-load timings ([diag] in errors.log)"));
    m_diagLogging->setChecked(m_settings.diagLogging);
    connect(m_diagLogging, &QCheckBox::toggled, this,
            [this](bool on) { m_settings.diagLogging = on; });
    layout->addWidget(m_diagLogging, 0, Qt::AlignLeft);
    body->addWidget(group);
}

void SettingsDialog::capHeight() {
    // adjustSize() follows the scroll area's own small size hint; the window opens at its
    // full height whenever the screen has room for it.
    if (height() < kDialogHeight) resize(width(), kDialogHeight);
    // Without a screen there is no height to compare against, so only the lower bound applies.
    const QScreen* shown = screen();
    if (!shown) return;
    // The raise to kDialogHeight comes first, then the cap. On a 700 px available height the cap
    // is 560, and the scroll area takes up the rest.
    const int cap = static_cast<int>(shown->availableGeometry().height() * kMaxScreenShare);
    if (height() > cap) resize(width(), cap);
}

void SettingsDialog::onSourceChanged() {
    // Runs on both directions of the SMB radio's toggle, so reading the Local radio gives the
    // state after the change.
    const bool local = m_localRadio->isChecked();
    m_settings.librarySource = local ? QStringLiteral("local") : QStringLiteral("smb");
    m_localDir->setEnabled(local);
}

void SettingsDialog::onBrowse() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Pick your Calibre library folder"),
                                          QString(), QFileDialog::ShowDirsOnly);
    // An empty folder means the picker was cancelled, and the typed path stays.
    if (!folder.isEmpty()) m_localDir->setText(folder);
}

void SettingsDialog::onShowPass(bool show) {
    m_smbPassword->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    // sender() is the Show button this slot is connected to; its label follows the echo mode.
    if (auto* button = qobject_cast<QPushButton*>(sender())) {
        button->setText(show ? QStringLiteral("Hide") : QStringLiteral("Show"));
    }
}

// The index maps straight to the stored preference in the order of addItems: 0 System, 1 Light, 2
// Dark.
void SettingsDialog::onThemeChanged(int index) { m_settings.themePreference = index; }

// Copies the library and SMB fields into the copy. It creates a first server and a first share
// when none exist, so the fields always have somewhere to go.
void SettingsDialog::collectSmb() {
    m_settings.librarySource =
        m_localRadio->isChecked() ? QStringLiteral("local") : QStringLiteral("smb");
    m_settings.localLibraryDir = m_localDir->text();
    if (m_settings.smbServers.isEmpty()) m_settings.smbServers.prepend(SmbServer{});
    SmbServer& server = m_settings.smbServers.first();
    server.host = m_smbHost->text();
    if (server.shares.isEmpty()) server.shares.prepend(SmbShare{});
    server.shares.first().name = m_smbShare->text();
    server.shares.first().calibreMetadataPath = m_smbPath->text();
    server.user = m_smbUser->text();
    server.domain = m_smbDomain->text();
    // The password is stored under the host as typed now, which can differ from the host it was
    // read under.
    m_settings.setSmbPassword(server.host, m_smbPassword->text());
}

void SettingsDialog::onTestLocal() {
    // Forces "local" into the copy for the probe even when SMB is checked; accept() calls
    // collectSmb, which resets the source from the radios before saving.
    m_settings.librarySource = QStringLiteral("local");
    m_settings.localLibraryDir = m_localDir->text();
    runProbe(m_localPill);
}

void SettingsDialog::onTestSmb() {
    // The SMB and Calibre tests both send every SMB field; only the pill that shows the verdict
    // differs.
    collectSmb();
    runProbe(m_serverPill);
}

void SettingsDialog::onTestDb() {
    collectSmb();
    runProbe(m_pathPill);
}

void SettingsDialog::runProbe(QLabel* pill) {
    // The values typed so far, password included: the copy, never the saved settings.
    const QString config = m_settings.libraryConfigJson(false, false);
    // The guard lets the callback skip a pill that no longer exists.
    const QPointer<QLabel> target(pill);
    runInBackground<bool>(
        this, [config] { return probeLibrary(config); },
        [target](bool pass) {
            if (target) showVerdict(target, pass);
        });
}

// ---------- the device rows ----------

void SettingsDialog::refreshKoboRows() {
    // The click that asked for this rebuild may come from a widget of a row going away:
    // rows are hidden now and deleted once control is back in the event loop.
    m_rebuildingRows = true;
    // takeAt(0) returns null once the layout is empty. Inner items are widgets or the trailing
    // stretch, and deleting an item frees the layout item, never the widget.
    while (QLayoutItem* item = m_koboRows->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* inner = row->takeAt(0)) {
                if (QWidget* widget = inner->widget()) {
                    widget->hide();
                    widget->deleteLater();
                }
                delete inner;
            }
        }
        delete item;  // the row's layout
    }
    // Cleared before the new rows exist, so editingFinished from the fresh fields is handled
    // again.
    m_rebuildingRows = false;
    // Rows follow the copy's list order, duplicates included.
    for (const QString& ip : std::as_const(m_settings.koboIps)) addKoboRow(ip);
    adjustSize();
    capHeight();
}

void SettingsDialog::addKoboRow(const QString& ip) {
    auto* row = new QHBoxLayout;
    // The filled star marks the row whose address matches the copy's default exactly.
    const bool isDefault = ip == m_settings.koboIp;
    const bool shown = m_shownKoboPasswords.contains(ip);
    auto* holder = m_koboRows->parentWidget();

    auto* star = new QPushButton(isDefault ? kStarOn : kStarOff, holder);
    star->setObjectName(QStringLiteral("koboStar"));
    star->setMaximumWidth(kIconButtonWidth);
    if (isDefault) star->setStyleSheet(kStarStyle);
    // Each lambda captures the address by value as it was at build time; a rename rebuilds the
    // rows, so no row keeps a stale address.
    connect(star, &QPushButton::clicked, this, [this, ip] { makeDefaultKobo(ip); });
    row->addWidget(star);

    auto* address = new QLineEdit(ip, holder);
    address->setObjectName(QStringLiteral("koboIpEdit"));
    address->setFont(monospaceFont());
    address->setFixedWidth(kKoboAddressWidth);
    address->setPlaceholderText(QStringLiteral("IP address"));
    // The field's own pointer goes with the old address, so the rename can read what was typed.
    connect(address, &QLineEdit::editingFinished, this,
            [this, ip, address] { renameKoboRow(ip, address); });
    row->addWidget(address);

    row->addWidget(new QLabel(QStringLiteral("Password"), holder));
    auto* password = new QLineEdit(m_settings.koboPassword(ip), holder);
    password->setObjectName(QStringLiteral("koboPasswordEdit"));
    password->setFixedWidth(kKoboPasswordWidth);
    password->setPlaceholderText(QStringLiteral("optional"));
    password->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    // Every keystroke writes the password into the copy under this row's address, so a test or
    // Save sees it without any collect step.
    connect(password, &QLineEdit::textChanged, this,
            [this, ip](const QString& text) { m_settings.setKoboPassword(ip, text); });
    row->addWidget(password);

    auto* show = new QPushButton(shown ? QStringLiteral("Hide") : QStringLiteral("Show"), holder);
    show->setObjectName(QStringLiteral("koboShowButton"));
    connect(show, &QPushButton::clicked, this, [this, ip] { toggleKoboPassword(ip); });
    row->addWidget(show);

    auto* pill = new QLabel(holder);
    pill->setObjectName(QStringLiteral("koboPill"));
    fixPillWidth(pill);
    auto* test = new QPushButton(QStringLiteral("Test"), holder);
    test->setObjectName(QStringLiteral("koboTestButton"));
    // The pill is captured raw; testKobo wraps it in a QPointer before the background run, since a
    // rebuild deletes it.
    connect(test, &QPushButton::clicked, this, [this, ip, pill] { testKobo(ip, pill); });
    row->addWidget(test);
    row->addWidget(pill);

    auto* remove = new QPushButton(QStringLiteral("🗑"), holder);
    remove->setObjectName(QStringLiteral("koboRemoveButton"));
    remove->setMaximumWidth(kIconButtonWidth);
    connect(remove, &QPushButton::clicked, this, [this, ip] { removeKobo(ip); });
    row->addWidget(remove);
    row->addStretch();
    // Tags every widget of the row with its address as the "koboIp" property.
    for (QWidget* w :
         {static_cast<QWidget*>(star), static_cast<QWidget*>(address),
          static_cast<QWidget*>(password), static_cast<QWidget*>(show), static_cast<QWidget*>(test),
          static_cast<QWidget*>(pill), static_cast<QWidget*>(remove)}) {
        w->setProperty("koboIp", ip);
    }
    m_koboRows->addLayout(row);
}

void SettingsDialog::setKoboStatus(const QString& text, const char* colour) {
    // A null colour leaves the label's current style in place.
    if (colour) m_koboStatus->setStyleSheet(QStringLiteral("color: %1").arg(QLatin1String(colour)));
    m_koboStatus->setText(text);
}

void SettingsDialog::makeDefaultKobo(const QString& ip) {
    m_settings.koboIp = ip;
    setKoboStatus(QStringLiteral("Default Kobo: %1").arg(ip), nullptr);
    // Rebuilt so the filled star moves to the new default.
    refreshKoboRows();
}

void SettingsDialog::renameKoboRow(const QString& ip, QLineEdit* field) {
    // Hiding a focused field during a rebuild finishes its editing too.
    if (m_rebuildingRows) return;
    const QString typed = field->text().trimmed();
    // Three cases keep the list as it is: an empty entry, the same address, or an address no
    // longer listed. In each, the field shows the listed address again.
    if (typed.isEmpty() || typed == ip || !m_settings.koboIps.contains(ip)) {
        // Nothing to rename: show the listed address again. The row stays, so a click on
        // one of its buttons that took the focus from this field still lands.
        if (field->text() != ip) field->setText(ip);
        return;
    }
    m_settings.renameKobo(ip, typed);
    // The Show/Hide state follows the address to its new name.
    if (m_shownKoboPasswords.remove(ip)) m_shownKoboPasswords.insert(typed);
    // The old address is recorded trimmed, so accept() can forget its host key unless it is listed
    // again.
    m_leftKobos.append(ip.trimmed());
    refreshKoboRows();
}

void SettingsDialog::toggleKoboPassword(const QString& ip) {
    // remove() returns false when the address was not shown, and only then is it inserted, so each
    // call flips the state.
    if (!m_shownKoboPasswords.remove(ip)) m_shownKoboPasswords.insert(ip);
    refreshKoboRows();
}

void SettingsDialog::testKobo(const QString& ip, QLabel* pill) {
    // The pill shows a placeholder until the verdict arrives.
    pill->setText(QStringLiteral("…"));
    // Read from the copy now, so an unsaved password typed in the row is the one tested.
    const QString password = m_settings.koboPassword(ip);
    const QPointer<QLabel> target(pill);
    runInBackground<bool>(
        this, [ip, password] { return testKoboConnection(ip, password); },
        [target](bool pass) {
            if (target) showVerdict(target, pass);
        });
}

void SettingsDialog::removeKobo(const QString& ip) {
    // removeAll drops every duplicate of the address together with its password and its default
    // status.
    m_settings.koboIps.removeAll(ip);
    m_settings.setKoboPassword(ip, QString());
    if (m_settings.koboIp == ip) m_settings.koboIp.clear();
    m_shownKoboPasswords.remove(ip);
    m_leftKobos.append(ip.trimmed());
    refreshKoboRows();
}

void SettingsDialog::onKoboAdd() {
    const QString ip = m_koboAddField->text().trimmed();
    if (ip.isEmpty()) {
        setKoboStatus(QStringLiteral("Enter a Kobo IP address first."), "gray");
        return;
    }
    if (m_settings.koboIps.contains(ip)) {
        setKoboStatus(QStringLiteral("%1 is already listed.").arg(ip), "gray");
        return;
    }
    m_settings.koboIps.append(ip);
    // The first address added while no default is set becomes the default.
    if (m_settings.koboIp.trimmed().isEmpty()) {
        m_settings.koboIp = ip;
        setKoboStatus(QStringLiteral("Added %1 (default)").arg(ip), nullptr);
    } else {
        setKoboStatus(QStringLiteral("Added %1").arg(ip), nullptr);
    }
    m_koboAddField->clear();
    refreshKoboRows();
}

void SettingsDialog::installStackingFix() {
    QString target = m_settings.koboIp.trimmed();
    if (target.isEmpty() && m_settings.koboIps.size() == 1)
        target = m_settings.koboIps.first().trimmed();
    if (target.isEmpty()) {
        setKoboStatus(QStringLiteral("No active Kobo — add an IP first."), "gray");
        return;
    }
    // The button stays disabled until the callback runs, so a second install cannot start
    // meanwhile.
    m_installButton->setEnabled(false);
    setKoboStatus(QStringLiteral("Installing stacking fix on %1…").arg(target), "gray");
    const QString password = m_settings.koboPassword(target);
    runInBackground<QJsonObject>(
        this, [target, password] { return KoboJob::handoffEnsure(target, password); },
        [this, target](const QJsonObject& outcome) {
            m_installButton->setEnabled(true);
            const QString state = outcome.value(QStringLiteral("state")).toString();
            if (state == QLatin1String("installed") || state == QLatin1String("already")) {
                // Set in the copy only, so it lasts only if the dialog is saved.
                m_settings.koboHandoffPromptDone = true;
                setKoboStatus(state == QLatin1String("installed")
                                  ? QStringLiteral("Stacking fix installed on %1").arg(target)
                                  : QStringLiteral("Stacking fix already on %1").arg(target),
                              "green");
                return;
            }
            // A "failed" status shows the job's message; any other outcome that is neither
            // installed nor already shows its output.
            const bool failed =
                outcome.value(QStringLiteral("status")).toString() == QLatin1String("failed");
            const QString message =
                outcome.value(failed ? QStringLiteral("message") : QStringLiteral("output"))
                    .toString();
            setKoboStatus(QStringLiteral("Stacking fix failed on %1: %2")
                              .arg(target, message.left(kInstallMessageMax)),
                          "red");
        });
}

// collectSmb runs first so the SMB fields and the radio reach the copy. Then each address that
// left the list and is not listed now has its host key forgotten once. Renaming A to B and back to
// A leaves {A, B} in m_leftKobos and {A} listed, so only B is forgotten.
void SettingsDialog::accept() {
    collectSmb();
    QStringList listed;
    for (const QString& ip : std::as_const(m_settings.koboIps)) listed.append(ip.trimmed());
    QSet<QString> forgotten;
    for (const QString& ip : std::as_const(m_leftKobos)) {
        if (ip.isEmpty() || listed.contains(ip) || forgotten.contains(ip)) continue;
        forgotten.insert(ip);
        forgetKoboHostKey(ip);  // a record that cannot be changed keeps the old key: safe
    }
    QDialog::accept();
}
