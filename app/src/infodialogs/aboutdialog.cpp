/*
 * Builds the fixed-size About dialog as one vertical stack: a bold title, the version in grey, a
 * rich-text link to the update site's base address labelled with its host, a donation note, a flat
 * image button that opens the donation page, a button that starts an update check, and a Close
 * button. Resources are initialised first, because the donate icon is read from a qrc path further
 * down. The dialog keeps no state of its own, and every action runs from a lambda connected here.
 */
#include "infodialogs/aboutdialog.h"

#include "errorlog/errorlog.h"
#include "infodialogs/updatechecker.h"
#include "resources/resources.h"
#include "updatecheck/updatecheck.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kWidth = 380;
constexpr int kHeight = 340;
constexpr int kMargin = 20;
constexpr int kTitlePointSize = 15;
const QSize kDonateSize(190, 20);
}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    initTomekeepResources();
    setWindowTitle(QStringLiteral("About Orvane Tomekeep"));
    // A fixed size sets both the minimum and the maximum size, 380 x 340.
    setFixedSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);

    auto* name = new QLabel(QStringLiteral("Orvane Tomekeep"), this);
    QFont nameFont = name->font();
    nameFont.setPointSize(kTitlePointSize);
    nameFont.setWeight(QFont::Bold);
    name->setFont(nameFont);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);

    auto* version =
        new QLabel(QStringLiteral("Version ") + QString::fromLatin1(kTomekeepVersion), this);
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet(QStringLiteral("color: gray"));
    layout->addWidget(version);

    auto* site = new QLabel(this);
    site->setTextFormat(Qt::RichText);
    // Base and host are HTML-escaped because the label renders rich text; open-external-links
    // hands the click to the desktop.
    site->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                      .arg(updatesite::base().toHtmlEscaped(), updatesite::host().toHtmlEscaped()));
    site->setOpenExternalLinks(true);
    site->setAlignment(Qt::AlignCenter);
    layout->addWidget(site);

    auto* donations =
        new QLabel(QStringLiteral("Donations defray server costs and fund development."), this);
    donations->setAlignment(Qt::AlignCenter);
    donations->setWordWrap(true);
    layout->addWidget(donations);

    auto* donate = new QPushButton(this);
    donate->setObjectName(QStringLiteral("donateButton"));
    donate->setFlat(true);
    donate->setIcon(QIcon(QStringLiteral(":/tomekeep/donatel.png")));
    donate->setIconSize(kDonateSize);
    donate->setCursor(Qt::PointingHandCursor);
    donate->setToolTip(QStringLiteral("Donate through the Orvane donation page (%1)")
                           .arg(updatesite::donationPage().toString()));
    connect(donate, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(updatesite::donationPage()); });
    layout->addWidget(donate, 0, Qt::AlignCenter);

    auto* check = new QPushButton(QStringLiteral("Check for Updates"), this);
    // Each checker is parented to the dialog, so deleting the dialog deletes any checker still
    // waiting. Passing false makes the check report "up to date" and errors as well, with the
    // dialog as the boxes' parent.
    connect(check, &QPushButton::clicked, this, [this] {
        // Each click has its own checker; all of them go with the dialog.
        (new UpdateChecker(this))->check(this, false);
    });
    layout->addWidget(check, 0, Qt::AlignCenter);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so it ends the dialog as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons, 0, Qt::AlignCenter);
}
