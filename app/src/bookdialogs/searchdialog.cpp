/*
 * Builds the search form and fills its series and tag pickers from the library in a background
 * task. The constructor reads the library configuration from the settings once, as JSON text.
 * loadLists copies that text into a pool task that asks the core for the series and tag names, and
 * the watcher's finished slot adds them to the pickers on the dialog's thread. Search accepts only
 * when some text field holds more than whitespace; params then reads the fields as typed.
 */
#include "bookdialogs/searchdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

#include "results/results.h"
#include "settings/appsettings.h"
#include "tomekeep_ffi.h"

namespace {

constexpr int kMinimumWidth = 440;

using Lists = std::pair<QStringList, QStringList>;  // series names, tag names

// The names of one browse list in the core's order; a failure gives an empty list.
QStringList browseNames(const QByteArray& config, const char* what) {
    QJsonValue value;
    QString error;
    QStringList names;
    // Each row's "name" is appended in the order the core returns; a row without one adds an empty
    // string.
    if (!ffiOk(tomekeep_browse(config.constData(), what, false, false), value, error)) return names;
    const QJsonArray rows = value.toArray();
    for (const QJsonValue& row : rows)
        names.append(row.toObject().value(QStringLiteral("name")).toString());
    return names;
}

}  // namespace

SearchDialog::SearchDialog(const AppSettings& settings, QWidget* parent)
    : QDialog(parent), m_config(settings.libraryConfigJson(false, false)) {
    setWindowTitle(QStringLiteral("Search Books"));
    setMinimumWidth(kMinimumWidth);

    m_general = new QLineEdit;
    m_general->setObjectName(QStringLiteral("generalEdit"));
    m_general->setPlaceholderText(
        QStringLiteral("Search all fields (e.g. james bond, author:asimov, tag:espionage)"));
    m_title = new QLineEdit;
    m_title->setObjectName(QStringLiteral("titleEdit"));
    m_author = new QLineEdit;
    m_author->setObjectName(QStringLiteral("authorEdit"));
    m_series = new QComboBox;
    m_series->setObjectName(QStringLiteral("seriesCombo"));
    // Both pickers are editable, so a name not in the list, or one typed before the lists arrive,
    // can still be searched.
    m_series->setEditable(true);
    m_tag = new QComboBox;
    m_tag->setObjectName(QStringLiteral("tagCombo"));
    m_tag->setEditable(true);
    m_expandTag = new QCheckBox(QStringLiteral("Expand tag to series"));
    m_expandTag->setObjectName(QStringLiteral("expandTagCheck"));
    // Checked by default, so a plain tag search expands unless it is turned off.
    m_expandTag->setChecked(true);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("General"), m_general);
    form->addRow(QStringLiteral("Title"), m_title);
    form->addRow(QStringLiteral("Author"), m_author);
    form->addRow(QStringLiteral("Series"), m_series);
    form->addRow(QStringLiteral("Tag"), m_tag);
    form->addRow(QString(), m_expandTag);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Search"));
    // Search goes through onSearch rather than straight to accept, so an empty form can be
    // refused.
    connect(buttons, &QDialogButtonBox::accepted, this, &SearchDialog::onSearch);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    loadLists();
}

QJsonObject SearchDialog::params() const {
    return QJsonObject{{QStringLiteral("query"), m_general->text()},
                       {QStringLiteral("title"), m_title->text()},
                       {QStringLiteral("author"), m_author->text()},
                       {QStringLiteral("series"), m_series->currentText()},
                       {QStringLiteral("tag"), m_tag->currentText()},
                       {QStringLiteral("expand_tag"), m_expandTag->isChecked()}};
}

// The check box does not count, and text of only blanks or tabs counts as empty. On a refusal the
// dialog stays open with every field as it was.
void SearchDialog::onSearch() {
    const bool empty =
        m_general->text().trimmed().isEmpty() && m_title->text().trimmed().isEmpty() &&
        m_author->text().trimmed().isEmpty() && m_series->currentText().trimmed().isEmpty() &&
        m_tag->currentText().trimmed().isEmpty();
    if (empty) {
        QMessageBox::information(this, QStringLiteral("Search"),
                                 QStringLiteral("Fill at least one field."));
        return;
    }
    accept();
}

void SearchDialog::loadLists() {
    // The watcher goes with the dialog; the task holds only its own copy of the
    // configuration and may finish long after the dialog is gone.
    auto* watcher = new QFutureWatcher<Lists>(this);
    // The slot's context is the dialog, and the watcher is its child: once the dialog is
    // destroyed, a late result reaches no slot.
    connect(watcher, &QFutureWatcher<Lists>::finished, this, [this, watcher] {
        const Lists lists = watcher->result();
        // deleteLater, because the watcher is still inside its own finished signal.
        watcher->deleteLater();
        m_series->addItems(lists.first);
        m_tag->addItems(lists.second);
        // Index -1 clears the pickers, including any text typed before the lists came.
        m_series->setCurrentIndex(-1);
        m_tag->setCurrentIndex(-1);
    });
    // A UTF-8 copy captured by value: the pool task never touches the dialog or its members.
    const QByteArray config = m_config.toUtf8();
    // The series and tag look-ups run one after the other in a single task on the global pool.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [config] {
        Lists lists;
        lists.first = browseNames(config, "series");
        lists.second = browseNames(config, "tags");
        return lists;
    }));
}
