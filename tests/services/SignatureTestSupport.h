/*
 * Drives a signature view with made-up touches and reads a PDF back through external command-line
 * tools. The reader saves the bytes once, at construction, into its own temporary directory; each
 * later query starts a process on that file and parses what it produces. A query that finds
 * nothing usable gives an empty optional, so a test must check the result before using it.
 */
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/platform/core/Bytes.h"
#include "morvane/services/PeluSignatureView.h"
#include "platform/TempDirectory.h"

namespace morvane::testing {

using Point = PeluSignatureView::Point;

// One stroke as the host delivers it: down at the first point, a move to
// each further one, up.
inline void stroke(PeluSignatureView& view, const std::vector<Point>& points) {
    // The points must not be empty, as the first and last are read unconditionally. The last of
    // several is sent twice, as a move and as the up; a single point gives a down and an up with
    // no move.
    view.touchesBegan({points.front()});
    for (std::size_t i = 1; i < points.size(); ++i) {
        view.touchesMoved({points[i]});
    }
    view.touchesEnded({points.back()});
}

// What a PDF reader makes of a document: poppler's pdfinfo and pdftoppm.
class PdfReader {
  public:
    explicit PdfReader(const Bytes& pdf) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a tool opens it.
        std::ofstream(file_, std::ios::binary)
            .write(reinterpret_cast<const char*>(pdf.data()),
                   static_cast<std::streamsize>(pdf.size()));
    }

    // pdfinfo's "Name:   value" line, the value alone.
    std::optional<std::string> info(const std::string& name) const {
        std::istringstream lines(run("pdfinfo '" + file_ + "'"));
        std::string line;
        while (std::getline(lines, line)) {
            // A backward search from position 0 can match only at the start of the line, so the
            // name inside another value is not taken.
            if (line.rfind(name + ":", 0) == 0) {
                // For "Pages:   1" the search starts at 6, just past the colon, and finds the
                // value at 9. A line with only blanks there gives an empty string, not an empty
                // optional.
                const auto value = line.find_first_not_of(' ', name.size() + 1);
                return value == std::string::npos ? "" : line.substr(value);
            }
        }
        return std::nullopt;
    }

    struct Rgb {
        int red = 0, green = 0, blue = 0;
    };
    struct Raster {
        int width = 0;
        int height = 0;
        std::vector<Rgb> pixels;
        // Rows are stored one after another from the top: at width 10, (2, 1) is pixel 12. The
        // caller keeps x and y in range.
        Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
    };

    // The first page rendered at `dpi` (72: one pixel a point).
    std::optional<Raster> render(int dpi) const {
        const std::string prefix = directory_.file("page");
        run("pdftoppm -r " + std::to_string(dpi) + " -singlefile '" + file_ + "' '" + prefix + "'");
        std::ifstream in(prefix + ".ppm", std::ios::binary);
        std::string magic;
        int maxValue = 0;
        Raster raster;
        if (!(in >> magic >> raster.width >> raster.height >> maxValue) || magic != "P6" ||
            maxValue != 255) {
            return std::nullopt;
        }
        // One whitespace byte separates the header from the samples, and >> leaves it unread.
        // Without this step every colour would shift by one byte.
        in.get();
        std::vector<unsigned char> bytes(static_cast<std::size_t>(raster.width) *
                                         static_cast<std::size_t>(raster.height) * 3);
        if (!in.read(reinterpret_cast<char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()))) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            raster.pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
        }
        return raster;
    }

  private:
    static std::string run(const std::string& command) {
        std::string out;
        // Error output is discarded, and a command that cannot be started gives the same empty
        // text as one that prints nothing.
        if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
            char buffer[512];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                out.append(buffer, n);
            }
            ::pclose(pipe);
        }
        return out;
    }

    // Must stay ahead of file_: members are initialised in declaration order, and file_ asks this
    // directory for its path.
    TempDirectory directory_;
    std::string file_ = directory_.file("signature.pdf");
};

}  // namespace morvane::testing
