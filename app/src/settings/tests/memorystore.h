#pragma once
// An in-memory credential store for the bookkeeping rules only (what is read, written and
// deleted when); the real store is exercised by the keychain tests.

#include "settings/credentials.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>

class MemoryStore final : public CredentialStore {
public:
    struct State {
        QHash<QString, QString> entries;  // "smb:host" / "kobo:address" -> password
        QStringList ops;                  // "read smb:nas", "write kobo:1.2.3.4", "delete ..."
        bool readsFail = false;           // no session bus
        bool locked = false;              // reads find nothing, writes fail
        bool silent = false;              // writes and deletes never answer
    };

    explicit MemoryStore(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    static QString name(const Key& key) {
        return (key.kind == CredentialKind::Smb ? QStringLiteral("smb:")
                                                : QStringLiteral("kobo:")) +
               key.key;
    }

    QList<ReadResult> read(const QList<Key>& keys, QDeadlineTimer) override {
        QList<ReadResult> results;
        for (const Key& key : keys) {
            m_state->ops.append(QStringLiteral("read ") + name(key));
            ReadResult r;
            if (m_state->readsFail) {
                r.error = QStringLiteral("no bus");
            } else if (!m_state->locked && m_state->entries.contains(name(key))) {
                r.status = Status::Found;
                r.password = m_state->entries.value(name(key));
            } else {
                r.status = Status::NotFound;
            }
            results.append(r);
        }
        return results;
    }

    void write(const Key& key, const QString& password, Done done) override {
        m_state->ops.append(QStringLiteral("write ") + name(key));
        finishLater(std::move(done), [state = m_state, key, password] {
            state->entries.insert(name(key), password);
        });
    }

    void remove(const Key& key, Done done) override {
        m_state->ops.append(QStringLiteral("delete ") + name(key));
        finishLater(std::move(done), [state = m_state, key] { state->entries.remove(name(key)); });
    }

private:
    // Answers come from the event loop, as the real store's do.
    void finishLater(Done done, std::function<void()> apply) {
        QTimer::singleShot(0, &m_context, [state = m_state, done = std::move(done), apply] {
            if (state->silent) return;
            if (state->readsFail || state->locked) {
                done(false, state->readsFail ? QStringLiteral("no bus") : QStringLiteral("locked"));
                return;
            }
            apply();
            done(true, QString());
        });
    }

    std::shared_ptr<State> m_state;
    QObject m_context;
};
