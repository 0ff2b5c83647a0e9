#pragma once
// Collects a search: a general box and four per-field boxes, the series and tag pickers
// filled in the background with the library's names.

#include <QDialog>
#include <QJsonObject>
#include <QString>

class AppSettings;
class QCheckBox;
class QComboBox;
class QLineEdit;

class SearchDialog : public QDialog {
    Q_OBJECT
public:
    explicit SearchDialog(const AppSettings& settings, QWidget* parent = nullptr);

    // The search object: "query", "title", "author", "series", "tag" as typed (untrimmed)
    // and "expand_tag".
    QJsonObject params() const;

private:
    void loadLists();
    void onSearch();

    QLineEdit* m_general = nullptr;
    QLineEdit* m_title = nullptr;
    QLineEdit* m_author = nullptr;
    QComboBox* m_series = nullptr;
    QComboBox* m_tag = nullptr;
    QCheckBox* m_expandTag = nullptr;
    QString m_config;  // holds the SMB password: never log it
};
