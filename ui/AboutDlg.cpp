/*
 * Draws a card-reader emblem with QPainter and reuses it for the window icon, a logo pixmap and
 * the About dialog. DrawReader scales every shape to the rectangle it is given, so the icon sizes
 * and the logo share one drawing. The dialog places its widgets in dialog base units taken from
 * the template font, so the font must be set before those units are read.
 */
#include "ui/AboutDlg.h"

#include "common/FixedText.h"
#include "station/StationState.h"
#include "ui/TemplateFont.h"

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace {

const QColor kCardBlue(0x1F, 0x4E, 0x8C);

// Every coordinate is a fraction of r, so the drawing scales to any square; for a 16-pixel icon
// the body starts at y 7.2 and is 12.8 wide.
void DrawReader(QPainter &p, const QRectF &r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // reader body with a card half inserted
    p.setBrush(QColor(0x30, 0x30, 0x30));
    p.drawRoundedRect(QRectF(r.left() + r.width() * 0.1, r.top() + r.height() * 0.45,
                             r.width() * 0.8, r.height() * 0.45),
                      r.width() * 0.08, r.width() * 0.08);
    p.setBrush(kCardBlue);
    p.drawRoundedRect(QRectF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.1,
                             r.width() * 0.56, r.height() * 0.5),
                      r.width() * 0.05, r.width() * 0.05);
    p.setBrush(QColor(0xE0, 0xB0, 0x30));
    p.drawRect(QRectF(r.left() + r.width() * 0.3, r.top() + r.height() * 0.2, r.width() * 0.14,
                      r.height() * 0.12));
    p.setBrush(QColor(0x00, 0xC0, 0x00));
    p.drawEllipse(QRectF(r.left() + r.width() * 0.72, r.top() + r.height() * 0.68, r.width() * 0.08,
                         r.width() * 0.08));
}

} // namespace

QIcon TavistoIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        // A transparent fill keeps everything outside the drawn shapes see-through in the icon.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        DrawReader(p, QRectF(0, 0, size, size));
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPixmap TavistoLogo(const QSize &size) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::white);
    QPainter p(&pixmap);
    // The emblem takes a square as tall as the pixmap at its left edge, and the text gets the
    // rest; a 150x50 pixmap puts the text in x 50 to 150 at a 16-pixel font, since 50/3 truncates.
    DrawReader(p, QRectF(0, 0, size.height(), size.height()));
    QFont font = TemplateFont();
    font.setPixelSize(size.height() / 3);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kCardBlue);
    p.drawText(QRect(size.height(), 0, size.width() - size.height(), size.height()),
               Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Tavisto"));
    return pixmap;
}

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Tavisto"));
    setFont(TemplateFont());
    // The units come from the font set just above, so the fixed size and every child geometry
    // follow that font.
    const DialogBaseUnits units = BaseUnitsOf(font());
    setFixedSize(DialogRect(units, 0, 0, 216, 78).size());

    auto *logo = new QLabel(this);
    logo->setGeometry(DialogRect(units, 11, 15, 97, 50));
    // The geometry is already set, so the logo is rendered at exactly the label's size.
    logo->setPixmap(TavistoLogo(logo->size()));

    version_ = new QLabel(QStringLiteral("Tavisto vx.x"), this);
    version_->setObjectName(QStringLiteral("1027"));
    version_->setGeometry(DialogRect(units, 119, 15, 74, 8));
    const std::u16string programVersion(text::View(Station().programVersionText));
    // The "vx.x" text stays when the station reports an empty version.
    if (!programVersion.empty())
        version_->setText(QString::fromStdU16String(programVersion));

    auto *line1 = new QLabel(QStringLiteral("Production test station"), this);
    line1->setGeometry(DialogRect(units, 119, 25, 95, 8));
    auto *line2 = new QLabel(QStringLiteral("for smart-card readers"), this);
    line2->setGeometry(DialogRect(units, 119, 34, 95, 8));

    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(DialogRect(units, 118, 45, 83, 20));
    ok->setDefault(true);
    // Because the button is the default, Enter also triggers it and accepts the dialog.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
