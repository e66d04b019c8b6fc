#pragma once

#include <QFont>
#include <QRect>

// The dialogs are laid out in dialog units of their template font, Tahoma
// 8 pt. Debian's fonts-wine ships a font with Tahoma's metrics; with it the
// base units are Windows' own 6 x 13, so the window matches its template
// pixel for pixel. Without it the system font stands in and the base units
// are measured from it the way Windows measures them.

struct DialogBaseUnits {
    int x;
    int y;
};

QFont TemplateFont();
DialogBaseUnits BaseUnitsOf(const QFont &font);
// Dialog units to pixels, rounded as Windows rounds them (MulDiv).
QRect DialogRect(const DialogBaseUnits &units, int x, int y, int width, int height);
