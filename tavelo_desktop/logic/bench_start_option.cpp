/*
 * Walks the argument list once, accepting the option in both spellings, and turns its value into a
 * navigation index or a warning.
 */
#include "tavelo_desktop/logic/bench_start_option.h"

namespace tavelo {

namespace {

constexpr char kOption[] = "--bench";

std::optional<int> benchPage(const QString& name)
{
    if (name == QLatin1String("art"))
        return 3;
    if (name == QLatin1String("preview"))
        return 4;
    if (name == QLatin1String("lab"))
        return 5;
    return std::nullopt;
}

} // namespace

BenchStartOption benchStartOption(const QStringList& arguments)
{
    BenchStartOption result;
    const QString option = QString::fromLatin1(kOption);
    const QString withValue = option + QLatin1Char('=');
    for (int i = 0; i < arguments.size(); ++i) {
        std::optional<QString> name;
        // The value is consumed by the inner ++i, so it is not examined again as an option. An
        // absent value becomes an empty name, which benchPage rejects like an unknown one.
        if (arguments[i] == option) {
            // A following option is not a name: "--bench --frame-address …" names no page.
            if (i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1String("--")))
                name = arguments[++i];
            else
                name = QString();
        } else if (arguments[i].startsWith(withValue)) {
            name = arguments[i].mid(withValue.size());
        } else {
            continue;
        }
        // Each occurrence rewrites both fields: "--bench art --bench=foo" ends with no index and a
        // warning about foo, the reverse order with 3 and no warning.
        if (const std::optional<int> page = benchPage(*name)) {
            result.navigationIndex = page;
            result.warning.clear();
        } else {
            result.navigationIndex.reset();
            result.warning = QStringLiteral("--bench takes art, preview or lab; ignored \"%1\"").arg(*name);
        }
    }
    return result;
}

} // namespace tavelo
