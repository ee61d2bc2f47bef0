#pragma once
// The start option that opens a test bench: `--bench art|preview|lab` (or
// `--bench=NAME`) shows the generated-art, e-paper preview or photo lab page
// of the main screen's content area, which no navigation entry selects.

#include <QString>
#include <QStringList>

#include <optional>

namespace tavelo {

struct BenchStartOption {
    std::optional<int> navigationIndex; // 3 art, 4 preview, 5 lab; none: the usual start
    QString warning;                    // set when the option was given wrongly and ignored
};

// The last `--bench` given wins; a missing or unknown name is ignored with a warning.
BenchStartOption benchStartOption(const QStringList& arguments);

} // namespace tavelo
