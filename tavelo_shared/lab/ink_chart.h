#pragma once
// The ink chart: a panel image showing each of the six inks as one large
// patch (2 rows × 3 columns of 400 × 800 pixels: black, white, yellow on top,
// red, blue, green below), which the photo lab sends to a frame so the inks
// can be measured.

#include <QByteArray>

namespace tavelo {

// The 960,000-byte panel image of the chart.
QByteArray inkChartBinary();

} // namespace tavelo
