// The cut request: the command line, and its resolution into a rectangle.
#include "cut_request.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "../imagelib/image_convert.h"
#include "../imagelib/image_header.h"
#include "../imagelib/messages.h"
#include "../imagelib/options.h"
#include "../imagelib/pam_header.h"
#include "../imagelib/startup.h"

// Turns the command line into a cut_request and, once the image's size is known, its edges into an
// inclusive rectangle. The option parser writes simple values straight into the request and those
// that need further checks into extra_options; positional arguments then fill the same edge
// fields, and read_extra_options checks the rest, with a pyramid taking its share first.
// resolve_rectangle later treats columns and rows alike through resolve_axis. Bad input ends in
// pm_error, and the code after such a call counts on its not returning.
const char pm_program_usage[] =
    "usage: " BOXCARVE_NAME " [-left col] [-right col] [-width cols] [-top row] [-bottom row]\n"
    "                [-height rows] [-pad [-padcolor color]]\n"
    "                [-tile size [-overlap n]] [-output template] [-format name]\n"
    "                [-compress scheme] [-level n] [-quality q] [-subsample 444]\n"
    "                [-all] [-progress] [-verbose] [file]\n"
    "       " BOXCARVE_NAME " [-pad [-padcolor color]] [-tile size [-overlap n]]\n"
    "                [-output template] [-format name] [-compress scheme]\n"
    "                [-level n] [-quality q] [-subsample 444] [-all] [-progress]\n"
    "                [-verbose] left top width height [file]\n"
    "       " BOXCARVE_NAME " -pyramid layout -output name [-tile n [-overlap n]]\n"
    "                [-suffix .ext] [-format name] [-padcolor color] [-level n]\n"
    "                [-quality q] [-subsample 444] [-progress] [-verbose]\n"
    "                [rectangle] [file]\n"
    "       " BOXCARVE_NAME " -help | -version\n"
    "\n"
    "Cuts a rectangle out of a PBM, PGM, PPM, PAM, PNG, TIFF or JPEG image\n"
    "(file, or standard input) and writes it to standard output in the same\n"
    "format, or in another that holds it exactly.\n"
    "\n"
    "Name the columns by any two of -left, -right and -width, the rows by any\n"
    "two of -top, -bottom and -height. Edges are inclusive; a negative edge\n"
    "counts from the far side (-left -1 is the last column). In the positional\n"
    "form a width or height of 0 or less is how far short of the far edge the\n"
    "rectangle stops. With -pad the rectangle may leave the image, and what lies\n"
    "outside is black (0 in every plane of a PAM image), or the colour of\n"
    "-padcolor: a CSS name such as white, transparent, or #rgb, #rrggbb,\n"
    "#rrrrggggbbbb.\n"
    "\n"
    "-tile WxH (or N) cuts the rectangle into tiles, neighbours sharing\n"
    "-overlap columns and rows; the last ones are narrower unless -pad keeps\n"
    "them whole. -output names the files, as in 'tiles/{row}_{col}.ppm', with\n"
    "{row} {col} {x} {y} {n} {image} and widths such as {row:04}; each file\n"
    "appears only when complete. -format pbm, pgm, ppm, pnm, pam, png, tiff\n"
    "or jpeg (or the output name's extension) converts, exactly or not at\n"
    "all; -compress none, packbits, lzw, deflate or zstd sets a TIFF's\n"
    "scheme; -level sets the deflate or zstd level (0 to 9, default 6). A JPEG\n"
    "cut into JPEG copies its blocks without loss, from a corner on its block\n"
    "grid; -quality (1 to 100, default 90) encodes a JPEG, in 4:2:0 unless\n"
    "-subsample 444 keeps every colour sample. -all cuts\n"
    "every image of a stream, or page of a TIFF, the same way. -progress\n"
    "reports the rows and tiles done; -verbose reports the image, the\n"
    "rectangle and the tiles.\n"
    "\n"
    "-pyramid dzi, iiif, iiif3, xyz or google writes a tile pyramid of the\n"
    "rectangle (named as above) in one pass: Deep Zoom's NAME.dzi and\n"
    "NAME_files/, an IIIF level 0 NAME/ with info.json, or a web map's\n"
    "NAME/Z/X/Y (NAME/Z/Y/X for google), where -output gives NAME. -tile N\n"
    "sets the tiles' size (254 for dzi, 512 for IIIF, 256 for a web map), and\n"
    "-overlap N Deep Zoom's overlap (1); a web map's edge tiles are padded,\n"
    "with -padcolor. Tiles are JPEG at quality 75 unless -suffix .EXT (as in\n"
    ".png) or -format names another format. The pyramid appears when complete.\n"
    "See " BOXCARVE_NAME "(1).\n";

const char pm_program_version[] = BOXCARVE_NAME " " BOXCARVE_VERSION "\n";

namespace {

// Reads a number the way scanf's "%d" does: leading white space, a sign,
// then digits up to the first character that is not one; the rest is
// ignored. Returns false when there is no number at all.
bool scan_decimal(const char* text, std::int64_t* value, bool* fits)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    std::int64_t v = 0;
    *fits = true;
    // The loop runs on to the last digit even when the value is already too large, so *fits, once
    // false, stays false.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // Holding the value at 2147483648 keeps the next v * 10 far inside 64 bits, however many
        // digits follow. That bound is one above INT32_MAX because the magnitude of INT32_MIN must
        // still pass.
        if (v > std::int64_t(INT32_MAX) + 1) {
            *fits = false;
            v = std::int64_t(INT32_MAX) + 1;
        }
    }
    *value = negative ? -v : v;
    // 2147483648 passes the loop whichever its sign: with a minus it is INT32_MIN and fits,
    // without one it is refused here.
    if (*value > INT32_MAX)
        *fits = false;
    return true;
}

std::int32_t positional(const char* text, const char* what)
{
    std::int64_t value = 0;
    bool fits = false;
    // Text without a number and a number out of range are told apart, so that each gets its own
    // message.
    if (!scan_decimal(text, &value, &fits))
        pm_error("Invalid number for %s argument", what);
    if (!fits)
        pm_error("The %s argument '%s' does not fit in a signed 32-bit integer.", what, text);
    return std::int32_t(value);
}

// A positional width or height: a positive count, or, as 0 or less, where
// the far edge lies counted from the image's own far edge.
void positional_extent(const char* text, const char* what, std::optional<std::int32_t>* extent,
                       std::optional<std::int32_t>* far_edge)
{
    std::int32_t n = positional(text, what);
    // Exactly one of extent and far edge is left set. The near edge is always given in the
    // positional form, so a -right or -bottom option left standing beside a positional width or
    // height would make three values, which resolve_axis refuses.
    if (n > 0) {
        *extent = n;
        far_edge->reset();
        return;
    }
    // The subtraction of 1 below would overflow for this one value.
    if (n == INT32_MIN)
        pm_error("The %s argument %d reaches too far: it must be at least -2147483647.", what, n);
    // The result is a negative edge counted from the far side. In an image 100 wide, a width of 0
    // becomes -1, which is column 99; a width of -10 becomes -11, which is column 89, ten short of
    // the edge.
    extent->reset();
    *far_edge = n - 1;
}

// One axis: the near edge, the far edge and the extent, any of them not
// given, against the image's size on that axis.
struct axis_request {
    // 64 bits wide, so that adding an edge to it or subtracting one cannot overflow.
    std::int64_t size;
    std::optional<std::int32_t> near_edge;
    std::optional<std::int32_t> far_edge;
    std::optional<std::int32_t> extent;
    // The whole message for an axis where near edge, far edge and extent are all given.
    const char* too_many;
};

std::int64_t from_far_side(std::int32_t edge, std::int64_t size)
{
    // With a size of 100, -1 gives 99. An edge further back than the size stays negative, -150
    // giving -50, and is left for the caller to accept as padding or refuse.
    return edge < 0 ? edge + size : edge;
}

void resolve_axis(const axis_request& a, const char* what, std::int32_t* first, std::int32_t* last)
{
    // Three values are refused even when they agree with each other.
    if (a.near_edge && a.far_edge && a.extent)
        pm_error("%s", a.too_many);
    // An edge that is not given defaults to the image's own, so an axis with no values covers the
    // whole image.
    std::int64_t lo = 0;
    std::int64_t hi = a.size - 1;
    if (a.near_edge)
        lo = from_far_side(*a.near_edge, a.size);
    if (a.far_edge)
        hi = from_far_side(*a.far_edge, a.size);
    // An extent counts back from the far edge if that is given, and otherwise forward from the
    // near edge or from 0. With a size of 100, right -1 and width 20 give 80 to 99, and left 10
    // and width 20 give 10 to 29. An extent of 0 gives a last position one before the first, which
    // stands for an empty range.
    if (a.extent && a.far_edge)
        lo = hi - *a.extent + 1;
    else if (a.extent)
        hi = lo + *a.extent - 1;
    // The count is tested besides the ends: -2000000000 and 2000000000 both fit in 32 bits, but
    // the 4000000001 positions between them do not. The test must come before the narrowing casts
    // below.
    if (lo < INT32_MIN || lo > INT32_MAX || hi < INT32_MIN || hi > INT32_MAX ||
        hi - lo + 1 > INT32_MAX)
        pm_error("The rectangle's %s run from %lld to %lld, beyond what a 32-bit image can hold.",
                 what, static_cast<long long>(lo), static_cast<long long>(hi));
    *first = std::int32_t(lo);
    *last = std::int32_t(hi);
}

// The options beyond the single cut: each is checked here, before the input
// is opened.
struct extra_options {
    // Null means that the option was not given, here and for the other strings.
    const char* padcolor = nullptr;
    const char* tile = nullptr;
    // Optional, as 0 is a valid overlap and must differ from no -overlap at all; the same goes for
    // level.
    std::optional<std::int32_t> overlap;
    const char* output = nullptr;
    const char* format = nullptr;
    const char* compress = nullptr;
    std::optional<std::int32_t> level;
    std::optional<std::int32_t> quality;
    const char* subsample = nullptr;
    const char* pyramid = nullptr;
    const char* suffix = nullptr;
};

// The options of a pyramid, which take the ones that name tiles, their
// overlap, the output and the padding colour: they are used up here.
void read_pyramid_options(extra_options* x, cut_request* req)
{
    // This also stores the layout, which the defaults for tile size and overlap below depend on.
    if (!pyramid_kind_named(x->pyramid, &req->layout))
        pm_error("-pyramid needs one of dzi, iiif, iiif3, xyz and google, not '%s'.", x->pyramid);
    if (!x->output || std::strcmp(x->output, "-") == 0)
        pm_error("-pyramid writes a tree of files: give -output to name it, as in -output slide.");
    if (req->all || req->pad)
        pm_error("-pyramid makes one pyramid of the rectangle of one image: it does not take %s.",
                 req->all ? "-all" : "-pad");
    req->pyramid = true;
    req->pyramid_name = x->output;
    req->pyramid_tile = pyramid_default_tile(req->layout);
    if (x->tile) {
        const tile_size size = parse_tile_size(x->tile);
        // The request keeps one number for both sides, so 256x256 is accepted and 256x128 is not.
        if (size.width != size.height)
            pm_error("-pyramid takes square tiles: give -tile N, not '%s'.", x->tile);
        req->pyramid_tile = size.width;
    }
    req->pyramid_overlap = pyramid_default_overlap(req->layout);
    if (x->overlap) {
        // An explicit -overlap 0 is accepted with any layout, since it asks for what the others do
        // anyway.
        if (req->layout != pyramid_kind::dzi && *x->overlap != 0)
            pm_error("-overlap is Deep Zoom's: the %s layout's tiles have none.", x->pyramid);
        // The tile size must be settled by now: with tiles of 254 the largest overlap accepted is
        // 253.
        if (*x->overlap < 0 || *x->overlap >= req->pyramid_tile)
            pm_error("-overlap needs from 0 to one less than the tile size %lld, not %d.",
                     (long long)req->pyramid_tile, int(*x->overlap));
        req->pyramid_overlap = *x->overlap;
    } else if (req->pyramid_overlap >= req->pyramid_tile) {
        // The default overlap can be too large for a tiny tile the user chose: with the documented
        // default of 1, -tile 1 ends here.
        pm_error("-tile %lld leaves no room for Deep Zoom's overlap of %lld: give -overlap 0 too.",
                 (long long)req->pyramid_tile, (long long)req->pyramid_overlap);
    }
    // The colour is accepted without -pad here, unlike for a plain cut.
    if (x->padcolor) {
        req->colour = pm_parse_colour(x->padcolor, "-padcolor");
        req->has_colour = true;
    }
    // Clearing these keeps read_extra_options from handling them again as options of a plain cut.
    // Left set, the tile size would turn on tiling, the name would be parsed as a template, and
    // the colour would be refused for want of -pad.
    x->tile = nullptr;
    x->overlap.reset();
    x->output = nullptr;
    x->padcolor = nullptr;
}

// The extension of a format's files, as a pyramid's tiles take it.
const char* format_extension(int format)
{
    switch (format) {
    case RPBM_FORMAT:
        return "pbm";
    case RPGM_FORMAT:
        return "pgm";
    case RPPM_FORMAT:
        return "ppm";
    case PAM_FORMAT:
        return "pam";
    case PNM_EXACT_FORMAT:
        return "pnm";
    case PNG_FORMAT:
        return "png";
    case TIFF_FORMAT:
        return "tif";
    default:
        // A format of 0, meaning that no -format was given, also ends here, which is what makes
        // JPEG the default for tiles.
        return "jpg";
    }
}

// The tiles' extension and format: -suffix's, -format's, or JPEG.
void read_tile_format(const char* suffix, cut_request* req)
{
    // A separator would put the tile in another directory. So .png passes, while png, a lone dot
    // and ./x are refused.
    if (suffix && (suffix[0] != '.' || suffix[1] == '\0' || std::strpbrk(suffix, "/\\")))
        pm_error("-suffix needs an extension such as .png, not '%s'.", suffix);
    // The extension is kept without its dot.
    req->pyramid_ext = suffix ? suffix + 1 : format_extension(req->format);
    // An explicit -format decides the encoding whatever the suffix says: -suffix .tile -format png
    // writes PNG data under .tile names. Without it the extension itself must name a format.
    req->pyramid_format = req->format ? req->format : image_format_named(req->pyramid_ext);
    if (req->pyramid_format == 0)
        pm_error("-suffix '%s' names no format: give -format too, as in -format png.", suffix);
}

// Whether the output of a request is a TIFF whatever its input: by -format
// or by the output name's extension. The pages of -all then go into one
// file where the name has no {image}.
bool writes_tiff(const cut_request& req)
{
    // -format outranks the extension, so out.tif with -format png does not count as a TIFF.
    if (req.format)
        return req.format == TIFF_FORMAT;
    // This reads to_files and the parsed output, so both must be set before the call.
    return req.to_files && image_format_of_name(req.output.source) == TIFF_FORMAT;
}

void read_extra_options(extra_options x, cut_request* req)
{
    if (x.suffix && !x.pyramid)
        pm_error("-suffix names the extension of a pyramid's tiles: it needs -pyramid.");
    // This must run before the checks below, because it empties the fields it has used. It changes
    // the local copy of the options, not the caller's.
    if (x.pyramid)
        read_pyramid_options(&x, req);
    // "-" is standard output, as it is standard input for the input.
    if (x.output && std::strcmp(x.output, "-") == 0) {
        if (x.tile)
            pm_error("-tile writes a file for every tile: -output - (standard output) cannot "
                     "take them.");
        // From here on the run looks as if -output had not been given, so to_files stays false.
        x.output = nullptr;
    }
    if (x.padcolor) {
        if (!req->pad)
            pm_error("-padcolor needs -pad: without it nothing is padded.");
        req->colour = pm_parse_colour(x.padcolor, "-padcolor");
        req->has_colour = true;
    }
    // Mere presence counts: -overlap 0 without -tile is refused too. A pyramid's overlap never
    // gets here, having been cleared.
    if (x.overlap && !x.tile)
        pm_error("-overlap needs -tile: it is the overlap of neighbouring tiles.");
    if (x.tile) {
        req->tile = parse_tile_size(x.tile);
        req->overlap = x.overlap.value_or(0);
        // The overlap is checked against the parsed tile size, so the size must be read first.
        check_overlap(req->overlap, req->tile);
        req->tiled = true;
        // This also stands for the request's promise that a tiled run has names for its files:
        // to_files is set further down from the same x.output.
        if (!x.output)
            pm_error("-tile needs -output to name the tile files, as in -output "
                     "'tiles/{row}_{col}.ppm'.");
    }
    if (x.format) {
        req->format = image_format_named(x.format);
        // 0 marks an unknown name here, and elsewhere in the request that no -format was given, so
        // it must not get past this point.
        if (req->format == 0)
            pm_error("-format needs one of pbm, pgm, ppm, pnm, pam, png, tiff and jpeg, not '%s'.",
                     x.format);
    }
    if (x.compress) {
        req->compress = image_compression_named(x.compress);
        if (req->compress == 0)
            pm_error("-compress needs one of none, packbits, lzw, deflate and zstd, not '%s'.",
                     x.compress);
    }
    if (x.level) {
        // 0 is a valid level, which is why presence is tested apart from the value.
        if (*x.level < 0 || *x.level > 9)
            pm_error("-level needs a compression level from 0 to 9, not %d.", int(*x.level));
        req->level = *x.level;
    }
    if (x.quality) {
        if (*x.quality < 1 || *x.quality > 100)
            pm_error("-quality needs a JPEG quality from 1 to 100, not %d.", int(*x.quality));
        req->jpeg.quality = *x.quality;
    }
    if (x.subsample) {
        if (std::strcmp(x.subsample, "444") != 0 && std::strcmp(x.subsample, "420") != 0)
            pm_error("-subsample needs 444 (every colour sample) or 420 (one colour sample in "
                     "four), not '%s'.",
                     x.subsample);
        // That the option was given is recorded apart from its value, so an explicit 420 can be
        // told from no option, though full_chroma is false for it.
        req->jpeg.subsample_given = true;
        req->jpeg.full_chroma = std::strcmp(x.subsample, "444") == 0;
    }
    // This comes after -format is read, since the tiles' extension and encoding may both follow
    // from it.
    if (req->pyramid)
        read_tile_format(x.suffix, req);
    // For a pyramid x.output is null by now, so its name is never parsed as a template and
    // to_files stays false.
    if (x.output) {
        req->output = parse_output_template(x.output);
        req->to_files = true;
    }
    // With -all, out.tif collects the images as pages of one file, while 'page{image}.tif' gives
    // each image a file of its own. The expression needs the format, the tiling and the output
    // settled above.
    req->pages = req->all && req->to_files && !req->tiled && writes_tiff(*req) &&
                 !template_has(req->output, template_field::image);
    // Tiled runs come under this rule as well, because they never count as pages: {row} and {col}
    // repeat from one image to the next.
    if (req->all && req->to_files && !req->pages &&
        !template_has(req->output, template_field::image))
        pm_error("With -all, the output template '%s' needs {image}: without it every image's "
                 "files would take the names of the one before.",
                 x.output);
}

} // namespace

cut_request read_cut_request(int argc, char** argv)
{
    cut_request req;
    extra_options extra;
    const char* const colour = "a colour such as white or #ff8000";
    const char* const size = "a size such as 256 or 512x256";
    const char* const name = "a file name or a template such as 'tiles/{row}_{col}.ppm'";
    const char* const format = "a format such as png or ppm";
    const char* const scheme = "a compression scheme such as deflate";
    const char* const sampling = "a chroma subsampling: 444 or 420";
    const char* const layout = "a pyramid layout such as dzi or iiif";
    const char* const suffix = "a tile extension such as .png";
    // The entries hold addresses inside req and extra, so the parser fills both in place and both
    // must exist before the table. The last column describes the value a string option takes, and
    // the OPT_END entry closes the list.
    const option_entry table[] = {
        {"left",      OPT_INT,    &req.left,        nullptr },
        {"right",     OPT_INT,    &req.right,       nullptr },
        {"top",       OPT_INT,    &req.top,         nullptr },
        {"bottom",    OPT_INT,    &req.bottom,      nullptr },
        {"width",     OPT_INT,    &req.width,       nullptr },
        {"height",    OPT_INT,    &req.height,      nullptr },
        {"pad",       OPT_FLAG,   &req.pad,         nullptr },
        {"verbose",   OPT_FLAG,   &req.verbose,     nullptr },
        {"padcolor",  OPT_STRING, &extra.padcolor,  colour  },
        {"tile",      OPT_STRING, &extra.tile,      size    },
        {"overlap",   OPT_INT,    &extra.overlap,   nullptr },
        {"output",    OPT_STRING, &extra.output,    name    },
        {"progress",  OPT_FLAG,   &req.progress,    nullptr },
        {"all",       OPT_FLAG,   &req.all,         nullptr },
        {"format",    OPT_STRING, &extra.format,    format  },
        {"compress",  OPT_STRING, &extra.compress,  scheme  },
        {"level",     OPT_INT,    &extra.level,     nullptr },
        {"quality",   OPT_INT,    &extra.quality,   nullptr },
        {"subsample", OPT_STRING, &extra.subsample, sampling},
        {"pyramid",   OPT_STRING, &extra.pyramid,   layout  },
        {"suffix",    OPT_STRING, &extra.suffix,    suffix  },
        {nullptr,     OPT_END,    nullptr,          nullptr },
    };
    // This changes argc as well: what is left after it is counted and indexed below as the
    // positional arguments, starting at argv[1].
    optParseOptions2(&argc, argv, table);

    // 0 is let through and resolves to an empty range. The test applies to the options alone and
    // so precedes the positional form, where 0 or less has a meaning of its own.
    if (req.width && *req.width < 0)
        pm_error("-width may not be negative.");
    if (req.height && *req.height < 0)
        pm_error("-height may not be negative.");

    int n = argc - 1;
    // The count alone tells the forms apart: one argument is a file, four are a rectangle, and
    // five are a rectangle and a file.
    if (n != 0 && n != 1 && n != 4 && n != 5)
        pm_error("Wrong number of arguments.  Must be 0, 1, 4, or 5 arguments.");
    if (n == 1)
        req.input_name = argv[1];
    if (n >= 4) {
        // Positional values replace those of -left and -top if both forms are used.
        req.left = positional(argv[1], "left column");
        req.top = positional(argv[2], "top row");
        positional_extent(argv[3], "width", &req.width, &req.right);
        positional_extent(argv[4], "height", &req.height, &req.bottom);
        if (n == 5)
            req.input_name = argv[5];
    }
    // Last, because its checks read fields such as pad and all that the parser has set.
    read_extra_options(extra, &req);
    return req;
}

// Works from the image's size and the six optional values alone, and does not test whether the
// result lies inside the image or is empty; that is left to the checks on the rectangle. In an
// image 100 wide, left -20 and width 20 give columns 80 to 99.
cut_rectangle resolve_rectangle(int cols, int rows, std::optional<std::int32_t> left,
                                std::optional<std::int32_t> right, std::optional<std::int32_t> top,
                                std::optional<std::int32_t> bottom,
                                std::optional<std::int32_t> width,
                                std::optional<std::int32_t> height)
{
    cut_rectangle r{};
    // The initialiser follows the field order of axis_request: size, near edge, far edge, extent,
    // message. Swapping left and right here would compile without complaint. Columns go first, so
    // when both axes are wrong theirs is the message shown.
    resolve_axis({cols, left, right, width,
                  "You may not specify left, right, and width.\nChoose at most two of these."},
                 "columns", &r.first_col, &r.last_col);
    resolve_axis({rows, top, bottom, height,
                  "You may not specify top, bottom, and height.\nChoose at most two of these."},
                 "rows", &r.first_row, &r.last_row);
    return r;
}
