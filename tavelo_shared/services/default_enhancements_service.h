#pragma once
// Keeps the user's processing defaults: loads them from the preference
// "default_photo_enhancements" at start-up and saves edits. The settings
// getters and the stores' fresh records read current(). One per process
// through instance(); tests may make their own.

#include "tavelo_shared/models/default_enhancements.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace tavelo {

class DefaultEnhancementsService : public QObject
{
    Q_OBJECT
public:
    static inline const QString preferenceKey = QStringLiteral("default_photo_enhancements");

    explicit DefaultEnhancementsService(QObject* parent = nullptr);

    static DefaultEnhancementsService& instance();

    // The current set: built-in defaults until initialize or save changes it.
    const DefaultEnhancements& current() const { return _current; }

    // Loads the stored set; an unreadable one is logged and ignored.
    QCoro::Task<> initialize();
    // Makes defaults current and stores it; throws std::runtime_error when
    // the store refuses the write.
    QCoro::Task<> save(DefaultEnhancements defaults);

signals:
    // Emitted when the current set changes to an unequal one.
    void currentChanged();

private:
    void setCurrent(const DefaultEnhancements& defaults);

    DefaultEnhancements _current;
};

} // namespace tavelo
