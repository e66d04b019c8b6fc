/*
 * Supplies the dialogs' template font and converts dialog units to pixels. TemplateFont loads the
 * Tahoma-metric font once. BaseUnitsOf returns the fixed units for exactly that font at the
 * template size and measures any other font. DialogRect scales template coordinates by the units
 * it is given.
 */
#include "ui/TemplateFont.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace {

constexpr char kTahomaMetricFont[] = "/usr/share/wine/fonts/tahoma.ttf";
// 8 pt at 96 dpi, as Windows turns the template's point size into a height.
constexpr int kTemplatePixelSize = 11;
constexpr DialogBaseUnits kTahomaBaseUnits{6, 13};

QString LoadedTahomaFamily() {
    // The static lambda loads the font once per process. A failed load caches an empty family, and
    // then TemplateFont uses the default font.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(kTahomaMetricFont);
        const QStringList families =
            id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

// Rounds half away from zero: 14 * 13 / 8 is 22.75 and gives 23, and -3 * 6 / 4 is -4.5 and gives
// -5.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

} // namespace

QFont TemplateFont() {
    const QString family = LoadedTahomaFamily();
    QFont font = family.isEmpty() ? QFont() : QFont(family);
    font.setPixelSize(kTemplatePixelSize);
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont &font) {
    const QString tahoma = LoadedTahomaFamily();
    if (!tahoma.isEmpty() && font.family() == tahoma && font.pixelSize() == kTemplatePixelSize)
        return kTahomaBaseUnits;
    const QFontMetrics metrics(font);
    const int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // alphabet / 26 is twice the average letter width, and adding 1 before halving rounds it: 320
    // pixels give 12, then 6.
    return {(alphabet / 26 + 1) / 2, metrics.height()};
}

QRect DialogRect(const DialogBaseUnits &units, int x, int y, int width, int height) {
    return QRect(MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(width, units.x, 4),
                 MulDiv(height, units.y, 8));
}
