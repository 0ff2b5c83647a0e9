#pragma once
// The "Settings" window. It edits a private copy of the settings: every change goes into
// the copy at once, Save hands it back (settings()) after forgetting the host keys of the
// devices removed or renamed away here, and Cancel drops it whole. It never writes the
// settings file or the credential store itself.

#include "settings/appsettings.h"

#include <QDialog>
#include <QSet>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(AppSettings settings, QWidget* parent = nullptr);

    // The edited copy; after Save (Accepted) the caller saves and applies it.
    const AppSettings& settings() const { return m_settings; }

    void accept() override;

    // Copies the library fields into the copy, untrimmed; leaves at least one server with
    // one share behind.
    void collectSmb();

    // The minimum width of a result pill: a bold "Fail" and a little air.
    static void fixPillWidth(QLabel* pill);

private Q_SLOTS:
    void onSourceChanged();
    void onBrowse();
    void onTestLocal();
    void onTestSmb();
    void onTestDb();
    void onShowPass(bool show);
    void onKoboAdd();
    void onThemeChanged(int index);

private:
    void buildLibraryGroup(QVBoxLayout* body);
    void buildSmbGroup(QVBoxLayout* body);
    void buildKoboGroup(QVBoxLayout* body);
    void buildGeneralGroup(QVBoxLayout* body);
    void runProbe(QLabel* pill);
    void refreshKoboRows();
    void addKoboRow(const QString& ip);
    void capHeight();
    void setKoboStatus(const QString& text, const char* colour);

    void makeDefaultKobo(const QString& ip);
    void renameKoboRow(const QString& ip, QLineEdit* field);
    void toggleKoboPassword(const QString& ip);
    void testKobo(const QString& ip, QLabel* pill);
    void removeKobo(const QString& ip);
    void installStackingFix();

    AppSettings m_settings;
    QSet<QString> m_shownKoboPasswords;
    // Trimmed addresses removed or renamed away here: their recorded host keys are
    // forgotten on Save unless they are listed again by then.
    QStringList m_leftKobos;
    bool m_rebuildingRows = false;

    QRadioButton* m_smbRadio = nullptr;
    QRadioButton* m_localRadio = nullptr;
    QLineEdit* m_localDir = nullptr;
    QLabel* m_localPill = nullptr;
    QLineEdit* m_smbHost = nullptr;
    QLineEdit* m_smbShare = nullptr;
    QLineEdit* m_smbPath = nullptr;
    QLineEdit* m_smbUser = nullptr;
    QLineEdit* m_smbPassword = nullptr;
    QLineEdit* m_smbDomain = nullptr;
    QLabel* m_serverPill = nullptr;
    QLabel* m_pathPill = nullptr;
    QVBoxLayout* m_koboRows = nullptr;
    QLineEdit* m_koboAddField = nullptr;
    QPushButton* m_installButton = nullptr;
    QLabel* m_koboStatus = nullptr;
    QComboBox* m_theme = nullptr;
    QCheckBox* m_checkUpdates = nullptr;
    QCheckBox* m_diagLogging = nullptr;
};
