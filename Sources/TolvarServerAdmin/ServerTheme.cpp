/*
 * Supplies the look of the window: colours and fonts as functions returning fixed values, line
 * symbols drawn in code, and a few widgets that paint themselves from these. Apply hands the
 * palette and default font to the application, which covers standard widgets, while the custom
 * widgets here ask the theme for colours each time they paint. A symbol request looks up a drawing
 * function by name and runs it on a fresh transparent pixmap, with the pen set beforehand; the
 * drawing functions rely on that pen and may change the painter freely, as it serves one symbol
 * only.
 */
#include "ServerTheme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace tolvar {

namespace {

// Components are fractions from 0 to 1, not bytes.
QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

// The size is in pixels rather than points, so text keeps its proportion to the pixel-based
// paddings and heights used by the widgets below.
QFont font(int pixelSize, QFont::Weight weight, const QString& family) {
    QFont f(family);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// These strings are built during static initialisation, so theme fonts must not be requested from
// a static initialiser in another source file, which could run first.
const QString kSans = QStringLiteral("DejaVu Sans");
const QString kSerif = QStringLiteral("DejaVu Serif");
const QString kMono = QStringLiteral("DejaVu Sans Mono");

// The symbols, each drawn in a square of side s with the pen already set in its colour.
using SymbolDrawing = void (*)(QPainter& p, qreal s, const QColor& color);

// Draws a note inside the box x, y, w, h, so that the single note and the list symbol can share
// it. The head fills the lower left, the stem stands at 40% of the width, and the flag slopes down
// from the top of the stem.
void drawNote(QPainter& p, const QColor& color, qreal x, qreal y, qreal w, qreal h) {
    p.setBrush(color);
    p.drawEllipse(QRectF(x, y + h * 0.72, w * 0.42, h * 0.26));
    p.drawLine(QPointF(x + w * 0.40, y + h * 0.84), QPointF(x + w * 0.40, y + h * 0.08));
    p.drawLine(QPointF(x + w * 0.40, y + h * 0.08), QPointF(x + w * 0.85, y + h * 0.26));
}

void drawMusicNote(QPainter& p, qreal s, const QColor& color) {
    drawNote(p, color, s * 0.2, s * 0.1, s * 0.7, s * 0.8);
}

void drawMusicNoteList(QPainter& p, qreal s, const QColor& color) {
    // The last line stops at 0.4 rather than 0.5 to leave room for the head of the note, which
    // starts at half the side.
    p.drawLine(QPointF(s * 0.1, s * 0.25), QPointF(s * 0.5, s * 0.25));
    p.drawLine(QPointF(s * 0.1, s * 0.5), QPointF(s * 0.5, s * 0.5));
    p.drawLine(QPointF(s * 0.1, s * 0.75), QPointF(s * 0.4, s * 0.75));
    drawNote(p, color, s * 0.5, s * 0.1, s * 0.45, s * 0.8);
}

// A closed outline filled in the symbol's colour; the corners are fractions of the side.
void fillOutline(QPainter& p, qreal s, const QColor& color, std::initializer_list<QPointF> corners) {
    // Needs at least one corner, since the first is read without a check. The current pen also
    // strokes the outline, so the shape reaches half a pen width beyond its corners.
    QPainterPath path;
    path.moveTo(s * corners.begin()->x(), s * corners.begin()->y());
    for (auto corner = corners.begin() + 1; corner != corners.end(); ++corner)
        path.lineTo(s * corner->x(), s * corner->y());
    path.closeSubpath();
    p.setBrush(color);
    p.drawPath(path);
}

void drawFolderFill(QPainter& p, qreal s, const QColor& color) {
    fillOutline(p, s, color,
                {{0.08, 0.25}, {0.4, 0.25}, {0.48, 0.33}, {0.92, 0.33}, {0.92, 0.82}, {0.08, 0.82}});
}

void drawWarningTriangle(QPainter& p, qreal s, const QColor& color) {
    fillOutline(p, s, color, {{0.5, 0.1}, {0.92, 0.88}, {0.08, 0.88}});
    // The exclamation mark is cut out in the window's background.
    p.setPen(QPen(ServerTheme::background(), s / 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.62));
    p.drawPoint(QPointF(s * 0.5, s * 0.76));
}

void drawLaptopAndPhone(QPainter& p, qreal s, const QColor&) {
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.25, s * 0.55, s * 0.4), 2, 2);
    p.drawLine(QPointF(s * 0.02, s * 0.75), QPointF(s * 0.72, s * 0.75));
    p.drawRoundedRect(QRectF(s * 0.74, s * 0.35, s * 0.2, s * 0.45), 2, 2);
}

void drawServerRack(QPainter& p, qreal s, const QColor&) {
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        // Tops lie at 0.14, 0.39 and 0.64 of the side; with a height of 0.2 this leaves gaps of
        // 0.05. The dot sits 0.1 below each top, halfway down its unit.
        p.drawRoundedRect(QRectF(s * 0.12, s * (0.14 + 0.25 * i), s * 0.76, s * 0.2), 2, 2);
        p.drawPoint(QPointF(s * 0.24, s * (0.24 + 0.25 * i)));
    }
}

void drawNetwork(QPainter& p, qreal s, const QColor&) {
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
    // Same height and centre as the circle but narrower, so it reads as the meridians of a globe.
    p.drawEllipse(QRectF(s * 0.33, s * 0.12, s * 0.34, s * 0.76));
    p.drawLine(QPointF(s * 0.12, s * 0.5), QPointF(s * 0.88, s * 0.5));
}

void drawNetworkSlash(QPainter& p, qreal s, const QColor& color) {
    drawNetwork(p, s, color);
    p.drawLine(QPointF(s * 0.1, s * 0.1), QPointF(s * 0.9, s * 0.9));
}

void drawGear(QPainter& p, qreal s, const QColor& color) {
    p.setBrush(color);
    // Moving the origin to the centre lets one tooth be drawn at the top and repeated by rotation.
    // Eight turns of 45 degrees make a full circle, so the rotation ends where it began.
    p.translate(s / 2, s / 2);
    for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-s * 0.07, -s * 0.42, s * 0.14, s * 0.2));
        p.rotate(45);
    }
    // The disc's radius of 0.28 overlaps the teeth, whose inner ends lie at 0.22, so no gap shows
    // between them.
    p.drawEllipse(QPointF(0, 0), s * 0.28, s * 0.28);
    // The hub is painted over in the background colour, not made transparent. It must come after
    // the disc, and without a pen, which would ring it in the symbol's colour.
    p.setBrush(ServerTheme::background());
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(0, 0), s * 0.1, s * 0.1);
}

void drawThreeRectangles(QPainter& p, qreal s, const QColor& color) {
    p.setBrush(color);
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.15, s * 0.35, s * 0.3), 2, 2);
    p.drawRoundedRect(QRectF(s * 0.55, s * 0.15, s * 0.35, s * 0.3), 2, 2);
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.55, s * 0.8, s * 0.3), 2, 2);
}

void drawCheckmarkCircle(QPainter& p, qreal s, const QColor&) {
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
    p.drawPolyline(
        QPolygonF{QPointF(s * 0.32, s * 0.52), QPointF(s * 0.45, s * 0.65), QPointF(s * 0.68, s * 0.36)});
}

void drawEllipsisCircle(QPainter& p, qreal s, const QColor& color) {
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
    p.setBrush(color);
    // The dots are centred at 0.32, 0.5 and 0.68 of the side.
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(s * 0.5 + i * s * 0.18, s * 0.5), s * 0.04, s * 0.04);
}

void drawDot(QPainter& p, qreal s, const QColor& color) {
    p.setBrush(color);
    p.drawEllipse(QRectF(s * 0.35, s * 0.35, s * 0.3, s * 0.3));
}

// Searched from the start by exact, case-sensitive name. A new symbol needs only a drawing
// function and an entry here.
constexpr std::pair<const char*, SymbolDrawing> kSymbolDrawings[]{
    {"music.note", drawMusicNote},
    {"music.note.list", drawMusicNoteList},
    {"folder.fill", drawFolderFill},
    {"exclamationmark.triangle.fill", drawWarningTriangle},
    {"laptopcomputer.and.iphone", drawLaptopAndPhone},
    {"server.rack", drawServerRack},
    {"network", drawNetwork},
    {"network.slash", drawNetworkSlash},
    {"gearshape.fill", drawGear},
    {"rectangle.3.group.fill", drawThreeRectangles},
    {"checkmark.circle", drawCheckmarkCircle},
    {"ellipsis.circle", drawEllipsisCircle},
};

} // namespace

// From here to the border the greys grow steadily lighter, 0.075 up to 0.245, so that a layer
// stands out from the one beneath it by brightness alone.
QColor ServerTheme::background() { return rgb(0.075, 0.075, 0.082); }
QColor ServerTheme::sidebar() { return rgb(0.105, 0.105, 0.112); }
QColor ServerTheme::surface() { return rgb(0.145, 0.145, 0.153); }
QColor ServerTheme::raised() { return rgb(0.18, 0.18, 0.19); }
QColor ServerTheme::hover() { return rgb(0.215, 0.215, 0.225); }
QColor ServerTheme::border() { return rgb(0.245, 0.245, 0.255); }
QColor ServerTheme::textPrimary() { return rgb(0.925, 0.918, 0.895); }
QColor ServerTheme::textSecondary() { return rgb(0.65, 0.645, 0.62); }
QColor ServerTheme::textTertiary() { return rgb(0.455, 0.452, 0.435); }
QColor ServerTheme::accent() { return rgb(0.76, 0.75, 0.72); }
QColor ServerTheme::success() { return rgb(0.47, 0.62, 0.44); }
QColor ServerTheme::warning() { return rgb(0.8, 0.62, 0.39); }
// Nearly black, for text on the light accent colour, where the primary text colour would be hard
// to read.
QColor ServerTheme::buttonText() { return rgb(0.09, 0.09, 0.095); }

QFont ServerTheme::display() { return font(30, QFont::Normal, kSerif); }
QFont ServerTheme::pageTitle() { return font(22, QFont::Medium, kSerif); }
QFont ServerTheme::groupTitle() { return font(14, QFont::DemiBold, kSans); }
QFont ServerTheme::eyebrow() { return font(9, QFont::DemiBold, kMono); }
QFont ServerTheme::metric() { return font(22, QFont::Medium, kSerif); }
QFont ServerTheme::body() { return font(13, QFont::Normal, kSans); }
QFont ServerTheme::system(int pixelSize, QFont::Weight weight, bool monospaced) {
    return font(pixelSize, weight, monospaced ? kMono : kSans);
}

void ServerTheme::apply(QApplication& application) {
    // Fusion takes its colours from the palette, whereas native styles may ignore parts of it. The
    // application takes ownership of the style object.
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    palette.setColor(QPalette::Window, background());
    palette.setColor(QPalette::WindowText, textPrimary());
    palette.setColor(QPalette::Base, surface());
    palette.setColor(QPalette::AlternateBase, raised());
    palette.setColor(QPalette::Text, textPrimary());
    palette.setColor(QPalette::Button, raised());
    palette.setColor(QPalette::ButtonText, textPrimary());
    palette.setColor(QPalette::Highlight, accent());
    palette.setColor(QPalette::HighlightedText, buttonText());
    palette.setColor(QPalette::ToolTipBase, surface());
    palette.setColor(QPalette::ToolTipText, textPrimary());
    palette.setColor(QPalette::PlaceholderText, textTertiary());
    // The two-argument calls above set a colour for the active, inactive and disabled groups at
    // once, so these disabled overrides have to come after them.
    palette.setColor(QPalette::Disabled, QPalette::Text, textTertiary());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, textTertiary());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, textTertiary());
    application.setPalette(palette);
    application.setFont(body());
}

QString ServerTheme::colorStyle(const QColor& color) {
    // The name has the form #rrggbb, so any alpha is dropped. The destructive colour, for
    // instance, gives "color: #ff453a;".
    return QStringLiteral("color: %1;").arg(color.name(QColor::HexRgb));
}

// Size is in logical pixels, while the pixmap holds twice as many each way: a size of 20 gives 40
// by 40 pixels shown as 20 by 20, which stays sharp on dense screens. The ratio is set before the
// painter is opened, so the drawings work in logical units.
QPixmap ServerTheme::symbol(const QString& name, const QColor& color, int size) {
    const qreal ratio = 2;
    QPixmap pixmap(int(size * ratio), int(size * ratio));
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so it has to be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // The stroke grows with the symbol but never falls below 1.2: size 24 gives 2, while size 12
    // would give 1 and is raised to 1.2.
    QPen pen(color, qMax<qreal>(1.2, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // A name we have no drawing for still shows something: a dot.
    const auto drawing = std::ranges::find_if(
        kSymbolDrawings, [&](const auto& entry) { return name == QLatin1String(entry.first); });
    if (drawing != std::end(kSymbolDrawings))
        drawing->second(p, s, color);
    else
        drawDot(p, s, color);
    return pixmap;
}

ServerBrandMark::ServerBrandMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(int(size), int(size));
}

void ServerBrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel border on pixel centres, keeping its straight edges
    // crisp and inside the widget.
    const QRectF tile(0.5, 0.5, size_ - 1, size_ - 1);
    QPainterPath clip;
    clip.addRoundedRect(tile, cornerRadius(), cornerRadius());
    p.fillPath(clip, rgb(0.93, 0.92, 0.89));
    const int symbolSize = int(symbolPointSize() * 1.6);
    const auto pixmap =
        ServerTheme::symbol(QStringLiteral("music.note"), ServerTheme::buttonText(), symbolSize);
    // The division is in floating point, so an odd difference keeps its half pixel: a 25-pixel
    // symbol in a 40-pixel mark starts at 7.5.
    p.drawPixmap(QPointF((size_ - symbolSize) / 2, (size_ - symbolSize) / 2), pixmap);
    // A faint white rim, about 14% opaque, drawn last so that it lies over the tile's edge.
    p.setPen(QPen(QColor(255, 255, 255, 36), 1));
    p.drawPath(clip);
}

TolvarButton::TolvarButton(const QString& title, Style style, QWidget* parent)
    : QPushButton(title, parent), style_(style) {
    setFont(ServerTheme::system(13, style == Style::primary ? QFont::DemiBold : QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(34);
}

QColor TolvarButton::currentTextColor() const {
    // Being disabled outranks the style, so both kinds of button dim their text alike.
    if (!isEnabled()) return ServerTheme::textTertiary();
    return style_ == Style::primary ? ServerTheme::buttonText() : ServerTheme::textPrimary();
}

QColor TolvarButton::currentBackground() const {
    // A disabled primary button loses the accent and looks like a resting secondary one without
    // its border. Pressing does not change this colour, as the opacity shows it instead.
    if (style_ == Style::primary) return isEnabled() ? ServerTheme::accent() : ServerTheme::raised();
    return isDown() ? ServerTheme::hover() : ServerTheme::raised();
}

double TolvarButton::currentOpacity() const { return style_ == Style::primary && isDown() ? 0.78 : 1.0; }

QSize TolvarButton::sizeHint() const {
    // font() here is the widget's own font, since the member hides the helper of that name at the
    // top. The width is the text plus padding on both sides plus 2: text 50 wide gives 84 for
    // primary and 78 for secondary.
    const QFontMetrics metrics(font());
    const int padding = style_ == Style::primary ? 16 : 13;
    return {metrics.horizontalAdvance(text()) + 2 * padding + 2, 34};
}

// Paints the whole button without calling the base class, so changes to its palette have no effect
// on what is drawn.
void TolvarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so a pressed primary button fades its text along with its
    // fill.
    p.setOpacity(currentOpacity());
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(frame, 9, 9);
    p.fillPath(path, currentBackground());
    if (style_ == Style::secondary) {
        p.setPen(QPen(ServerTheme::border(), 1));
        p.drawPath(path);
    }
    p.setPen(currentTextColor());
    p.setFont(font());
    // No mnemonic flag is passed, so an ampersand in the title is drawn as it stands.
    p.drawText(rect(), Qt::AlignCenter, text());
}

TolvarGroupBox::TolvarGroupBox(const QString& title, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(11);
    title_ = makeLabel(title, ServerTheme::groupTitle(), ServerTheme::textPrimary(), this);
    layout->addWidget(title_);
    // A nested layout for the contents keeps them below the title and gives them tighter spacing,
    // 6 against 11. Once added, it belongs to the outer layout.
    content_ = new QVBoxLayout();
    content_->setSpacing(6);
    layout->addLayout(content_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The label is the only place the title is kept, so reading it back always matches what is shown.
void TolvarGroupBox::setTitle(const QString& title) { title_->setText(title); }
QString TolvarGroupBox::title() const { return title_->text(); }

// Children paint after their parent, so the title and contents appear on top of this fill. The
// frame's own painting is not called.
void TolvarGroupBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, ServerTheme::surface());
    p.setPen(QPen(ServerTheme::border(), 1));
    p.drawPath(path);
}

// Unlike the group box, it installs no layout; it provides just the rounded surface.
TolvarCard::TolvarCard(int radius, QWidget* parent) : QFrame(parent), radius_(radius) {}

void TolvarCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    p.fillPath(path, ServerTheme::surface());
    p.setPen(QPen(ServerTheme::border(), 1));
    p.drawPath(path);
}

QColor ServerTheme::destructive() { return QColor(0xff, 0x45, 0x3a); }

// Edits a copy of the button's palette and leaves the disabled group alone, so a disabled button
// keeps its dimmed text. It works only on buttons that draw their text from the palette.
void ServerTheme::styleDestructive(QAbstractButton* button) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::Active, QPalette::ButtonText, destructive());
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, destructive());
    button->setPalette(palette);
}

// The parent owns the label; with a null parent that falls to the caller. The colour is held in
// the label's style sheet, so setting another style sheet later replaces it. Wrapping is on, so
// long text grows downwards instead of forcing the window wider.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(ServerTheme::colorStyle(color));
    label->setWordWrap(true);
    return label;
}

} // namespace tolvar
