#pragma once
// What a test that answers modal boxes tells when it fails: the boxes it saw.

#include <QList>
#include <QString>
#include <QStringList>

// Every box seen, as "“title”: text" in order (a box's informative text, where it keeps one,
// after its text), for a failure's message. `Box` has `title` and `text`.
template <typename Box>
QString describeBoxes(const QList<Box>& seen) {
    QStringList boxes;
    for (const Box& box : seen) {
        QString line = QStringLiteral("“%1”: %2").arg(box.title, box.text);
        if constexpr (requires { box.informative; }) {
            if (!box.informative.isEmpty()) line += QLatin1Char(' ') + box.informative;
        }
        boxes.append(line);
    }
    return QStringLiteral("boxes seen: ") +
           (boxes.isEmpty() ? QStringLiteral("none") : boxes.join(QStringLiteral("; ")));
}
