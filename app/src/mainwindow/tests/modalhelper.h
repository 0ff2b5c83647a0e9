#pragma once
// Answers the modal boxes a test provokes: each box that opens is recorded (title, text,
// button texts, text format) and handed to the next answer in line, which clicks a button or
// closes it. A box with no answer left is closed with Escape and recorded as unexpected.
//
// A test class also keeps a stray-box answerer for the whole of each test function (it derives
// from StrayBoxTest): it steps aside while one of the test's own answerers lives, and otherwise
// closes whatever box opens, so that a box nobody expected fails the test by its title and
// text instead of holding it in the box's event loop until the run's time limit.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "testing/seenboxes.h"

struct SeenBox {
    QString title;
    QString text;
    QString informative;
    QStringList buttons;  // texts as set, mnemonics escaped ("&&")
    QStringList items;    // a list choice's items
    Qt::TextFormat format = Qt::AutoText;
    QString parentClass;  // class of the box's parent widget
};

class ModalAnswerer : public QObject {
public:
    using Answer = std::function<void(QWidget* box)>;
    enum class Role { Test, Stray };

    explicit ModalAnswerer(Role role = Role::Test) : m_role(role) {
        if (m_role == Role::Test) ++testAnswerers();
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }
    ~ModalAnswerer() override {
        if (m_role == Role::Test) --testAnswerers();
    }
    ModalAnswerer(const ModalAnswerer&) = delete;
    ModalAnswerer& operator=(const ModalAnswerer&) = delete;

    void then(Answer answer) { m_answers.append(std::move(answer)); }

    const QList<SeenBox>& seen() const { return m_seen; }
    int unexpected() const { return m_unexpected; }
    int pending() const { return int(m_answers.size()); }

    QString describe() const { return describeBoxes(m_seen); }

    // Answers for message boxes and list choices.
    static Answer clickText(const QString& text) {
        return [text](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr) return;
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == text) {
                    b->click();
                    return;
                }
            }
            box->reject();
        };
    }
    static Answer clickStandard(QMessageBox::StandardButton which) {
        return [which](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                if (QAbstractButton* b = box->button(which)) b->click();
            }
        };
    }
    static Answer escape() {
        return [](QWidget* w) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(w, &press);
        };
    }
    static Answer closeWindow() {
        return [](QWidget* w) { w->close(); };
    }
    static Answer chooseItem(int index) {
        return [index](QWidget* w) {
            auto* dialog = qobject_cast<QInputDialog*>(w);
            if (dialog == nullptr) return;
            dialog->setTextValue(dialog->comboBoxItems().value(index));
            dialog->accept();
        };
    }

private:
    static int& testAnswerers() {
        static int count = 0;
        return count;
    }

    void poll() {
        if (m_role == Role::Stray && testAnswerers() > 0) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == m_last) return;
        m_last = modal;
        SeenBox seen;
        seen.title = modal->windowTitle();
        seen.parentClass =
            modal->parentWidget() ? modal->parentWidget()->metaObject()->className() : QString();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.text = box->text();
            seen.informative = box->informativeText();
            seen.format = box->textFormat();
            for (QAbstractButton* b : box->buttons()) seen.buttons.append(b->text());
        } else if (auto* dialog = qobject_cast<QInputDialog*>(modal)) {
            seen.text = dialog->labelText();
            seen.items = dialog->comboBoxItems();
        } else {
            QStringList labels;
            for (QLabel* label : modal->findChildren<QLabel*>()) labels.append(label->text());
            seen.text = labels.join(QStringLiteral(" | "));
        }
        m_seen.append(seen);
        if (m_answers.isEmpty()) {
            ++m_unexpected;
            escape()(modal);
            if (QApplication::activeModalWidget() == modal) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            }
            return;
        }
        Answer answer = m_answers.takeFirst();
        answer(modal);
    }

    const Role m_role;
    QTimer m_timer;
    QList<Answer> m_answers;
    QList<SeenBox> m_seen;
    QPointer<QWidget> m_last;
    int m_unexpected = 0;
};

// The base of a test class that runs the window: its init() and cleanup() keep the stray-box
// answerer for each test function, and fail the function when a box opened that no answer was
// waiting for, by the box's title and text.
class StrayBoxTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { m_strayBoxes = std::make_unique<ModalAnswerer>(ModalAnswerer::Role::Stray); }
    void cleanup() {
        const std::unique_ptr<ModalAnswerer> stray = std::move(m_strayBoxes);
        QVERIFY2(
            !stray || stray->seen().isEmpty(),
            qPrintable(QStringLiteral("a box no answer was waiting for; ") + stray->describe()));
    }

private:
    std::unique_ptr<ModalAnswerer> m_strayBoxes;
};
