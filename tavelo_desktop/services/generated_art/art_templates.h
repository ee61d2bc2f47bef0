#pragma once
// The built-in generated-art sketches the art page offers, in menu order,
// and the 26 colour themes of "Neon Agate".

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace tavelo {

struct ArtTemplate {
    QString name;
    QString code;
};

// "Neon Agate", "Flow Field", "Dither Test", "Noise Test".
const QList<ArtTemplate>& artTemplates();
// The sketch of a template, or nothing for a name without one.
std::optional<QString> artTemplateCode(const QString& name);

struct NeonAgateTheme {
    const char* name;
    int background;
    std::array<int, 4> colors;
    int outline;
};

// Row frameId % 26 colours the variant of that frameId.
const std::array<NeonAgateTheme, 26>& neonAgateThemes();

} // namespace tavelo
