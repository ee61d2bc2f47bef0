#pragma once
// A JavaScript engine on QJSEngine: create a runtime, evaluate a script, read
// back the result as text with an error flag, dispose of the runtime.

#include <QObject>
#include <QVariantMap>

#include <map>
#include <memory>

class QJSEngine;

namespace tavelo {

class JavascriptPlugin : public QObject
{
    Q_OBJECT
public:
    JavascriptPlugin();
    ~JavascriptPlugin() override;

    Q_INVOKABLE int createRuntime();
    // {"result": text, "isError": bool}; an unknown runtime is an error.
    Q_INVOKABLE QVariantMap evaluate(int runtime, const QString& script);
    Q_INVOKABLE void disposeRuntime(int runtime);
    // A fresh runtime for one script.
    Q_INVOKABLE QVariantMap evaluateOnce(const QString& script);

private:
    std::map<int, std::unique_ptr<QJSEngine>> _runtimes;
    int _nextId = 1;
};

} // namespace tavelo
