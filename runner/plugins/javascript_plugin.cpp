/*
 * Evaluates scripts in Qt's JavaScript engine, either in a kept runtime found by its id or in one
 * that lives for a single call. Both ways go through run, which reduces the outcome to text and an
 * error flag. Globals set by a script last until its runtime is disposed of.
 */
#include "runner/plugins/javascript_plugin.h"

#include <QJSEngine>
#include <QJSValue>

namespace tavelo {

namespace {

QVariantMap result(const QString& text, bool isError)
{
    return {{QStringLiteral("result"), text}, {QStringLiteral("isError"), isError}};
}

QVariantMap run(QJSEngine& engine, const QString& script)
{
    const QJSValue value = engine.evaluate(script);
    // A script that merely evaluates to an Error object is reported as an error too.
    if (value.isError())
        return result(value.toString(), true);
    if (engine.hasError()) {
        // catchError also clears the pending error, so it does not carry over to the runtime's
        // next script.
        const QJSValue error = engine.catchError();
        return result(error.toString(), true);
    }
    return result(value.isUndefined() ? QString() : value.toString(), false);
}

} // namespace

JavascriptPlugin::JavascriptPlugin() = default;

JavascriptPlugin::~JavascriptPlugin() = default;

int JavascriptPlugin::createRuntime()
{
    // Ids only count up, so a disposed id is not handed out again.
    const int id = _nextId++;
    auto engine = std::make_unique<QJSEngine>();
    engine->installExtensions(QJSEngine::ConsoleExtension);
    _runtimes.emplace(id, std::move(engine));
    return id;
}

QVariantMap JavascriptPlugin::evaluate(int runtime, const QString& script)
{
    auto it = _runtimes.find(runtime);
    if (it == _runtimes.end())
        return result(QStringLiteral("no such runtime"), true);
    return run(*it->second, script);
}

void JavascriptPlugin::disposeRuntime(int runtime) { _runtimes.erase(runtime); }

QVariantMap JavascriptPlugin::evaluateOnce(const QString& script)
{
    QJSEngine engine;
    engine.installExtensions(QJSEngine::ConsoleExtension);
    return run(engine, script);
}

} // namespace tavelo
