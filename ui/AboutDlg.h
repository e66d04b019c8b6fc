#pragma once

#include <QDialog>

class QLabel;

// "About Tavisto": the logo, the program version and the publisher lines.
class CAboutDlg : public QDialog {
  public:
    static constexpr int IDC_VERSION_TEXT = 1027;

    explicit CAboutDlg(QWidget *parent = nullptr);
    QLabel *VersionText() const { return version_; }

  private:
    QLabel *version_ = nullptr;
};

// The program's icon and the About box's logo, drawn rather than shipped as
// files so the program is one binary.
QIcon TavistoIcon();
QPixmap TavistoLogo(const QSize &size);
