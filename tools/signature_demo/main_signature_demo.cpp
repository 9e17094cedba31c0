// Replays a recorded signature through the signature view and writes what
// the host gets back into a folder: the bitmap of the whole view, the
// cropped bitmap, the one-page PDF and the "v03" text, plus the view as a
// host's drawing area shows it.
//
//   signature_demo [--strokes FILE] FOLDER
//
// Without --strokes it replays its built-in signature. A stroke file has one
// stroke a line: the touch-down point, then the moves, as "x,y" pairs in
// view coordinates; a line of one point is a tap; "frame W H" sets the
// view's size and "#" starts a comment.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/services/PeluSignatureView.h"

namespace {

using morvane::PeluSignatureView;
using Point = PeluSignatureView::Point;
using Stroke = std::vector<Point>;

constexpr double kPi = 3.14159265358979323846;

struct Recording {
    double width = 300;
    double height = 120;
    std::vector<Stroke> strokes;
};

// A flowing signature: a run of loops, a rising tail, an underline and a tap.
Recording builtInRecording() {
    Recording r;
    Stroke loops;
    for (double t = 0; t <= 5 * kPi; t += 0.2) {
        loops.push_back({40 + 7.5 * t - 12 * std::sin(t), 64 - 20 * std::cos(t) - 1.2 * t});
    }
    for (double t = 0; t <= 1; t += 0.05) {
        loops.push_back({loops.back().x + 2.2, loops.back().y - 2.4 + 3.5 * t});
    }
    r.strokes.push_back(loops);
    Stroke underline;
    for (double x = 30; x <= 240; x += 4) {
        underline.push_back({x, 100 + 5 * std::sin((x - 30) / 35)});
    }
    r.strokes.push_back(underline);
    r.strokes.push_back({{226, 34}});
    return r;
}

std::optional<Recording> readRecording(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    Recording r;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        if (line.rfind("frame ", 0) == 0) {
            std::string keyword;
            if (!(words >> keyword >> r.width >> r.height)) {
                return std::nullopt;
            }
            continue;
        }
        Stroke stroke;
        std::string pair;
        while (words >> pair) {
            Point p;
            char comma = 0;
            std::istringstream xy(pair);
            if (!(xy >> p.x >> comma >> p.y) || comma != ',') {
                return std::nullopt;
            }
            stroke.push_back(p);
        }
        if (!stroke.empty()) {
            r.strokes.push_back(stroke);
        }
    }
    return r;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool writeFile(const std::string& path, const morvane::Bytes& bytes) {
    return writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// The view as a host's drawing area shows it, at `scale` pixels a point.
bool writeScreen(const PeluSignatureView& view, double scale, const std::string& path) {
    const auto frame = view.frame();
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(frame.width * scale)),
        static_cast<int>(std::ceil(frame.height * scale)));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    view.draw(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

int usage() {
    std::cerr << "usage: signature_demo [--strokes FILE] FOLDER\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> strokeFile;
    std::optional<std::string> folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--strokes" && i + 1 < argc) {
            strokeFile = argv[++i];
        } else if (!folder && !arg.empty() && arg[0] != '-') {
            folder = arg;
        } else {
            return usage();
        }
    }
    if (!folder) {
        return usage();
    }

    const auto recording = strokeFile ? readRecording(*strokeFile) : builtInRecording();
    if (!recording) {
        std::cerr << "cannot read the stroke file " << *strokeFile << "\n";
        return 1;
    }

    PeluSignatureView view({0, 0, recording->width, recording->height});
    view.setStrokeColor({0.05, 0.16, 0.45, 1});
    view.setStrokeWidth(2.5);
    view.setSignatureBackgroundColor({0.98, 0.97, 0.92, 1});
    int redraws = 0;
    view.setNeedsDisplayHandler([&redraws] { ++redraws; });
    std::size_t touches = 0;
    for (const Stroke& stroke : recording->strokes) {
        view.touchesBegan({stroke.front()});
        for (std::size_t i = 1; i < stroke.size(); ++i) {
            view.touchesMoved({stroke[i]});
        }
        view.touchesEnded({stroke.back()});
        touches += stroke.size();
    }
    std::cout << "replayed " << recording->strokes.size() << " strokes, " << touches
              << " touch points, " << view.path().elements().size() << " path elements, " << redraws
              << " redraw requests, on a view of " << recording->width << " x " << recording->height
              << (strokeFile ? " from " + *strokeFile : " (built in)") << "\n";

    const std::string dir = *folder + "/";
    const auto image = view.getSignature(2);
    const auto cropped = view.getCroppedSignature(2);
    const auto pdf = view.getPDFSignature();
    const auto text = view.getSignatureData(1);
    if (!image || !cropped || pdf.empty() || text.empty()) {
        std::cerr << "the view gave no signature\n";
        return 1;
    }
    bool ok = writeFile(dir + "signature.png", image->pngData()) &&
              writeFile(dir + "signature-cropped.png", cropped->pngData()) &&
              writeFile(dir + "signature.pdf", pdf) && writeFile(dir + "signature.v03", text) &&
              writeScreen(view, 2, dir + "screen.png");
    if (!ok) {
        std::cerr << "cannot write into " << *folder << "\n";
        return 1;
    }
    std::cout << "signature.png          " << image->pixelWidth() << " x " << image->pixelHeight()
              << " pixels (" << image->width() << " x " << image->height() << " points at scale "
              << image->scale() << "), transparent background\n"
              << "signature-cropped.png  " << cropped->pixelWidth() << " x "
              << cropped->pixelHeight() << " pixels\n"
              << "signature.pdf          one page of " << recording->width << " x "
              << recording->height << " points, " << pdf.size() << " bytes\n"
              << "signature.v03          " << text.size() << " characters\n"
              << "screen.png             the view as drawn on screen, at scale 2\n";

    // The text reads back into a new view and writes again to itself.
    PeluSignatureView readBack({0, 0, recording->width, recording->height});
    readBack.setSignatureData(text);
    const bool same = readBack.getSignatureData(1) == text;
    std::cout << "read back: " << (same ? "the same text" : "a different text!") << "\n";
    return same ? 0 : 1;
}
