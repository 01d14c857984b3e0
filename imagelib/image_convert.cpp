// The image that an input becomes in another format, decided before a byte
// is written.
#include "image_convert.h"

#include "image_header.h"
#include "jpeg_codec.h"
#include "messages.h"
#include "pam_header.h"
#include "png_codec.h"
#include "pnm_header.h"
#include "tiff_codec.h"

#include <cctype>

namespace {

// What an image's samples stand for, whatever type holds them.
enum class kind { bitmap, gray, colour, alpha, other };

// A PNM image is sorted by its format code and depth alone. A PAM image is sorted by its tuple
// type, with the depth consulted where the type is empty.
kind kind_of(const image_info& image)
{
    if (image.format != PAM_FORMAT)
        return pnm_is_bitmap(image.format) ? kind::bitmap
               : image.depth == 3          ? kind::colour
                                           : kind::gray;
    // Alpha is tested before the colour planes, because pam_colour_planes reports gray or rgb for
    // types with alpha too (png_colour_type_of relies on that). In the other order an RGB image
    // with alpha would count as plain colour, and the refusals that protect its alpha would be
    // passed by.
    if (pam_has_alpha(image.tupltype))
        return kind::alpha;
    switch (pam_colour_planes(image.tupltype)) {
    case pam_planes::bitmap:
        return kind::bitmap;
    case pam_planes::gray:
        return kind::gray;
    case pam_planes::rgb:
        return kind::colour;
    case pam_planes::other:
        break;
    }
    // Planes of no known type: one is read as gray and three as colour, the
    // rest have no PNM type.
    if (image.tupltype.empty() && image.depth == 1)
        return kind::gray;
    if (image.tupltype.empty() && image.depth == 3)
        return kind::colour;
    // Two planes without a type, or four, end here, as do planes of a type that pam_planes does
    // not tell apart. PAM takes these as they are; the other writers refuse them or look at the
    // tuple type themselves.
    return kind::other;
}

// The PNM type of a raw format code, plain or raw.
int raw_of(int format)
{
    // A format code is the magic number's two bytes, so adding 3 moves the digit from plain to
    // raw: P2 becomes P5 and P3 becomes P6. PAM has no plain variant and is returned unchanged.
    return format == PAM_FORMAT || !pnm_is_plain(format) ? format : format + 3;
}

// The PNG bit depth of a maxval that fills it, or 0.
int png_depth_of(std::uint32_t maxval, bool gray)
{
    // Depths 8 and 16 suit every colour type. The smaller ones are granted to gray alone: maxval
    // 15 gives 4 for gray but 0 for colour or alpha, and maxval 100 gives 0 for both.
    if (maxval == 255 || maxval == 65535)
        return maxval == 255 ? 8 : 16;
    if (!gray)
        return 0;
    return maxval == 1 ? 1 : maxval == 3 ? 2 : maxval == 15 ? 4 : 0;
}

// The PNG colour type that holds an image's planes, or -1 for planes PNG
// has no type for.
int png_colour_type_of(const image_info& in, kind k)
{
    switch (k) {
    case kind::bitmap:
    case kind::gray:
        return 0;
    case kind::colour:
        return 2;
    case kind::alpha:
        // The kind says that there is an alpha but not what it goes with, so the tuple type is
        // asked again. An alpha beside planes that are neither gray nor RGB yields -1.
        switch (pam_colour_planes(in.tupltype)) {
        case pam_planes::gray:
            return 4;
        case pam_planes::rgb:
            return 6;
        default:
            return -1;
        }
    case kind::other:
        break;
    }
    return -1;
}

// Whether a PNG image can hold the input exactly.
bool png_holds(const image_info& in, kind k)
{
    const int type = png_colour_type_of(in, k);
    // A bitmap passes without a look at its maxval, since as_png gives it bit depth 1 in any case.
    // The type test comes first, so that the depth is asked only for planes that PNG has a type
    // for.
    return type >= 0 && (k == kind::bitmap || png_depth_of(in.maxval, type == 0) != 0);
}

// Ends the run with a message that suits the kind and, where it can, names formats that would hold
// the image. The cases need no break because pm_error does not return. Callers settle bitmaps
// themselves before they get here.
[[noreturn]] void refuse(const image_info& in, kind k, const char* format, const std::string& where)
{
    // PNG is suggested only when it would hold the image exactly. A colour image of maxval 100 is
    // pointed to PPM or PAM, since as_png would refuse it in turn.
    const bool png = png_holds(in, k);
    switch (k) {
    case kind::colour:
        pm_error("%s is in colour, which a %s image cannot hold; write it as %s.", where.c_str(),
                 format, png ? "PPM, PAM or PNG" : "PPM or PAM");
    case kind::alpha:
        pm_error("%s has an alpha plane, which a %s image would drop; write it as %s.",
                 where.c_str(), format, png ? "PAM or PNG" : "PAM");
    case kind::gray:
        pm_error("%s has gray levels (maxval %u), which a %s image cannot hold.", where.c_str(),
                 in.maxval, format);
    case kind::other:
    case kind::bitmap:
        break;
    }
    if (in.tupltype.empty())
        pm_error("%s has %d planes of no tuple type, which a %s image cannot hold; write it as "
                 "PAM.",
                 where.c_str(), in.depth, format);
    pm_error("%s has planes of tuple type '%s', which a %s image cannot hold; write it as PAM.",
             where.c_str(), in.tupltype.c_str(), format);
}

// TIFF's Compression values of the schemes that can be asked for.
constexpr int tiff_none = 1;
constexpr int tiff_lzw = 5;
constexpr int tiff_deflate = 8;
constexpr int tiff_packbits = 32773;
constexpr int tiff_zstd = 50000;

// Horizontal differencing where the scheme gains from it and libtiff
// computes it: a deflate, LZW or zstd image of 8 or 16 bits a sample.
int predictor_for(int compression, int bits)
{
    // A deflate image of 8 bits a sample gets predictor 2; one of 1 or 12 bits gets 1, and so does
    // a packbits image of any depth.
    const bool gains =
        compression == tiff_deflate || compression == tiff_lzw || compression == tiff_zstd;
    return gains && (bits == 8 || bits == 16) ? 2 : 1;
}

// The number of bits n of a maxval 2^n - 1 up to 16, or 0.
int tiff_bits_of(std::uint32_t maxval)
{
    // Maxval 4095 gives 12 and 65535 gives 16. Maxval 100 gives 0, and so does maxval 0, because
    // the search starts at one bit.
    for (int n = 1; n <= 16; ++n)
        if (maxval == (std::uint32_t(1) << n) - 1)
            return n;
    return 0;
}

// Names schemes for the message of tiff_as_tiff about losing detail. A null result means that the
// scheme has no title here, and the caller then reports its number instead.
const char* compression_title(int compression)
{
    switch (compression) {
    case 6:
    case 7:
        return "JPEG";
    case 34712:
        return "JPEG 2000";
    case 50001:
        return "WebP";
    case 34887:
        return "LERC";
    default:
        return nullptr;
    }
}

// A TIFF page copied into TIFF: its samples, planes, tiles or strips and
// tags as they are, its scheme unless another is asked for. A YCbCr page
// is written as the RGB that it reads as.
image_info tiff_as_tiff(const image_info& in, int compress, const std::string& where)
{
    image_info out = in;
    tiff_facts& t = out.tiff;
    // This comes before the choice of scheme, since predictor_for must see the bits that will be
    // written, not those of the YCbCr page. A page with one extra sample becomes RGB of 4 samples.
    if (t.photometric == 6) {
        t.photometric = 2;
        t.bits = 8;
        t.samples = 3 + t.extra;
    }
    // A compress of 0 means that none was asked for. The page's own scheme and predictor then stay
    // as copied, provided that tiff_encodes accepts the scheme; otherwise the run ends here,
    // before any output exists.
    if (compress) {
        t.compression = compress;
        t.predictor = predictor_for(compress, t.bits);
    } else if (!tiff_encodes(t.compression)) {
        const char* title = compression_title(t.compression);
        if (title)
            pm_error("%s is %s-compressed, which a cut would encode again and lose detail by: give "
                     "-compress with none, packbits, lzw, deflate or zstd.",
                     where.c_str(), title);
        pm_error("%s has Compression %d, which a cut cannot write as it is: give -compress with "
                 "none, packbits, lzw, deflate or zstd.",
                 where.c_str(), t.compression);
    }
    tiff_check_writable("The output of " + where);
    return out;
}

// Another format's image as a TIFF page: gray (a bitmap as 1-bit
// MinIsBlack), RGB or CMYK at maxval 2^n - 1, with or without an alpha.
image_info as_tiff(const image_info& in, kind k, int compress, const std::string& where)
{
    // The copy carries over the size, maxval, format and tuple type, which go on describing the
    // samples. Only the facts of the file format are replaced, and the TIFF ones start from their
    // defaults: contiguous planes, no tiles, no colormap and no tags.
    image_info out = in;
    out.file = TIFF_FORMAT;
    out.png = {};
    out.tiff = {};
    out.jpeg = {};
    tiff_facts& t = out.tiff;
    if (k == kind::bitmap || k == kind::gray) {
        t.photometric = 1;
        t.samples = 1;
    } else if (k == kind::colour) {
        t.photometric = 2;
        t.samples = 3;
    } else if (k == kind::alpha && pam_colour_planes(in.tupltype) != pam_planes::other) {
        // An image of type RGB with alpha has depth 4, which gives photometric 2 with 4 samples, 1
        // of them extra. The associated flag keeps its default of false, so the alpha is described
        // as not premultiplied.
        t.photometric = pam_colour_planes(in.tupltype) == pam_planes::rgb ? 2 : 1;
        t.samples = in.depth;
        t.extra = 1;
    } else if (in.tupltype == "CMYK" && in.depth == 4) {
        // Ink planes have no kind of their own, so they are known by tuple type and depth
        // together. An alpha type whose colour planes are neither gray nor RGB passes the branch
        // above and is tested here as well.
        t.photometric = 5;
        t.samples = 4;
    } else if (in.tupltype == "CMYK_ALPHA" && in.depth == 5) {
        t.photometric = 5;
        t.samples = 5;
        t.extra = 1;
    } else if (in.tupltype.empty()) {
        refuse(in, k, "TIFF", where);
    } else {
        pm_error("%s has planes of tuple type '%s', which TIFF cannot hold here: it holds gray, "
                 "RGB and CMYK, each with or without alpha.",
                 where.c_str(), in.tupltype.c_str());
    }
    // With maxval 4095 and no scheme asked for, the page gets 12 bits, deflate and predictor 1.
    // The bits must be settled before predictor_for is called.
    t.bits = k == kind::bitmap ? 1 : tiff_bits_of(in.maxval);
    if (t.bits == 0)
        pm_error("%s has maxval %u, which TIFF cannot hold: TIFF holds maxvals 2^n - 1 (1, 3, "
                 "7 and so on to 65535).",
                 where.c_str(), in.maxval);
    t.compression = compress ? compress : tiff_deflate;
    t.predictor = predictor_for(t.compression, t.bits);
    tiff_check_writable("The output of " + where);
    return out;
}

// A JPEG copied without loss: its blocks, sampling and tables as they are.
image_info jpeg_as_jpeg(const image_info& in, const jpeg_wish& wish, const std::string& where)
{
    // Sampling is part of how the blocks were coded, so it cannot change while they are copied. A
    // quality in the wish makes image_convert_to choose as_jpeg instead, where -subsample is
    // honoured.
    if (wish.subsample_given)
        pm_error("-subsample changes the blocks of %s, which a JPEG cut copies without loss: "
                 "give -quality too to encode it again.",
                 where.c_str());
    jpeg_check_writable("The output of " + where);
    image_info out = in;
    // Quality 0 marks the output as a copy of blocks; as_jpeg sets a value other than 0, 90 by
    // default.
    out.jpeg.quality = 0;
    return out;
}

// An image encoded as a JPEG: gray, RGB or CMYK at maxval 255.
image_info as_jpeg(const image_info& in, kind k, const jpeg_wish& wish, const std::string& where)
{
    // CMYK falls under kind::other, so it is picked out here to pass the refusal of unknown planes
    // below.
    const bool cmyk = in.format == PAM_FORMAT && in.tupltype == "CMYK" && in.depth == 4;
    if (k == kind::alpha)
        pm_error("%s has an alpha plane, which a JPEG image would drop; write it as PAM or PNG.",
                 where.c_str());
    if (k == kind::other && !cmyk) {
        if (in.tupltype.empty())
            refuse(in, k, "JPEG", where);
        pm_error("%s has planes of tuple type '%s', which JPEG cannot hold: it holds gray, RGB "
                 "and CMYK.",
                 where.c_str(), in.tupltype.c_str());
    }
    if (k == kind::bitmap || in.maxval != 255)
        pm_error("%s has %s (maxval %u), which a JPEG image cannot hold: JPEG holds 8-bit "
                 "samples, maxval 255.",
                 where.c_str(),
                 k == kind::bitmap    ? "bits"
                 : in.maxval == 65535 ? "16-bit samples"
                                      : "samples of another depth",
                 in.maxval);
    jpeg_check_writable("The output of " + where);
    image_info out = in;
    out.file = JPEG_FORMAT;
    out.png = {};
    out.tiff = {};
    jpeg_facts& f = out.jpeg;
    // The facts start afresh, so progressive coding, restart intervals and the like are not
    // inherited from a JPEG input. The input's sampling is therefore read from in further down,
    // not from out.
    f = jpeg_facts{};
    f.components = k == kind::gray ? 1 : cmyk ? 4 : 3;
    f.colour_space = k == kind::gray ? 1 : cmyk ? 4 : 3;
    f.adobe = cmyk;
    f.quality = wish.quality ? wish.quality : 90;
    // A JPEG encoded again keeps its sampling unless -subsample was given, but only when the
    // number of components matches; factors for three components would mean nothing for one.
    const bool keep_sampling = !wish.subsample_given && in.file == JPEG_FORMAT &&
                               in.jpeg.components == f.components;
    for (int c = 0; c < 4; ++c) {
        // Chroma is halved by giving the first component 2 by 2 and the others 1 by 1, so each
        // chroma sample covers 2 by 2 pixels. Gray and CMYK get 1 throughout unless the input's
        // sampling is kept.
        const bool chroma_halved = f.components == 3 && c == 0 && !wish.full_chroma;
        f.h_samp[c] = keep_sampling ? in.jpeg.h_samp[c] : chroma_halved ? 2 : 1;
        f.v_samp[c] = keep_sampling ? in.jpeg.v_samp[c] : chroma_halved ? 2 : 1;
    }
    f.block_width = 8 * f.h_samp[0];
    f.block_height = 8 * f.v_samp[0];
    return out;
}

// The depth follows from the new format, not from the input: gray written as PPM goes from 1 to 3.
// The caller chooses the maxval, because a bitmap needs 1.
image_info as_pnm(const image_info& in, int format, std::uint32_t maxval)
{
    image_info out = in;
    out.format = out.file = format;
    out.maxval = maxval;
    out.depth = pnm_channels(format);
    out.tupltype.clear();
    out.png = {};
    out.tiff = {};
    out.jpeg = {};
    return out;
}

// Depth and maxval stay as copied. The depth already fits the types passed in, 1 for a bitmap or
// gray and 3 for colour; the caller sets the maxval afterwards.
image_info as_pam(const image_info& in, const char* tupltype)
{
    image_info out = in;
    out.format = out.file = PAM_FORMAT;
    out.tupltype = tupltype;
    out.png = {};
    out.tiff = {};
    out.jpeg = {};
    return out;
}

image_info as_png(const image_info& in, kind k, const std::string& where)
{
    const int type = png_colour_type_of(in, k);
    if (type < 0 && !in.tupltype.empty())
        pm_error("%s has planes of tuple type '%s', which PNG cannot hold: PNG holds gray and "
                 "RGB, each with or without alpha.",
                 where.c_str(), in.tupltype.c_str());
    // Planes with a tuple type were reported above, so this is left with untyped ones, such as
    // five planes without a type.
    if (type < 0)
        refuse(in, k, "PNG", where);
    if (!png_holds(in, k))
        pm_error("%s has maxval %u, which PNG cannot hold: PNG holds gray at maxval 1, 3, 15, 255 "
                 "or 65535, and colour or alpha at 255 or 65535.",
                 where.c_str(), in.maxval);
    png_check_writable("The output of " + where);
    image_info out = in;
    out.file = PNG_FORMAT;
    out.png = {};
    out.tiff = {};
    out.jpeg = {};
    out.png.bit_depth = k == kind::bitmap ? 1 : png_depth_of(in.maxval, type == 0);
    out.png.colour_type = type;
    return out;
}

} // namespace

// Matches without regard to case. An unknown name gives 0, which image_convert_to takes as no
// scheme asked for, so a caller must test for it first. The name none gives 1 and is thus a real
// request.
int image_compression_named(const std::string& name)
{
    std::string lower;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    for (const char c : name)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "none")
        return tiff_none;
    if (lower == "packbits")
        return tiff_packbits;
    if (lower == "lzw")
        return tiff_lzw;
    if (lower == "deflate")
        return tiff_deflate;
    if (lower == "zstd")
        return tiff_zstd;
    return 0;
}

// Settles the output's description and how the rows travel, in stages: a wanted format of 0 is
// resolved first, then the JPEG and TIFF targets, then the exact PNM type, PNG, and the PNM and
// PAM types. An image that the target cannot hold ends the run here.
image_conversion image_convert_to(const image_info& in, int wanted, int compress,
                                  const jpeg_wish& jpeg, const std::string& where)
{
    const kind k = kind_of(in);
    const int own = raw_of(in.format);
    image_conversion c{.out = in, .own_form = false, .blocks = false};
    const bool pnm_input =
        in.file != PNG_FORMAT && in.file != TIFF_FORMAT && in.file != JPEG_FORMAT;
    // Without a wanted format the input's own is kept, in raw form for PNM: a plain PGM (P2) asks
    // for P5.
    if (wanted == 0)
        wanted = pnm_input ? own : in.file;
    if (wanted == JPEG_FORMAT) {
        // Blocks can be copied only from JPEG to JPEG with no quality given. Asking for a quality
        // means decoding and encoding again, even between two JPEG files.
        c.blocks = in.file == JPEG_FORMAT && jpeg.quality == 0;
        c.out = c.blocks ? jpeg_as_jpeg(in, jpeg, where) : as_jpeg(in, k, jpeg, where);
        return c;
    }
    if (wanted == TIFF_FORMAT) {
        if (in.file == TIFF_FORMAT) {
            // In the own form the rows carry the file's own samples, such as palette indices,
            // instead of their PNM view. image_rows_layout must then be used to size them.
            c.own_form = true;
            c.out = tiff_as_tiff(in, compress, where);
            return c;
        }
        c.out = as_tiff(in, k, compress, where);
        return c;
    }
    // This may resolve to PAM, for an alpha or for planes of no PNM type, and the result goes on
    // through the tests below like a format asked for by name.
    if (wanted == PNM_EXACT_FORMAT)
        wanted = k == kind::bitmap   ? RPBM_FORMAT
                 : k == kind::gray   ? RPGM_FORMAT
                 : k == kind::colour ? RPPM_FORMAT
                                     : PAM_FORMAT;
    if (wanted == PNG_FORMAT) {
        // A PNG copied to PNG keeps the description c.out began with, palette and chunks included,
        // so no conversion can fail here.
        if (in.file == PNG_FORMAT) {
            c.own_form = true;
            return c;
        }
        c.out = as_png(in, k, where);
        return c;
    }
    // Nothing about the samples changes, so the copy made at the start serves. The comparison uses
    // the raw code, while the file format recorded is the input's own code.
    if (wanted == own && pnm_input) {
        c.out.file = in.format;
        return c;
    }
    switch (wanted) {
    case RPBM_FORMAT:
        // Gray of maxval 1 has just two levels and fits a bitmap; gray of a higher maxval is
        // refused, not thresholded.
        if (k == kind::bitmap || (k == kind::gray && in.maxval == 1))
            c.out = as_pnm(in, RPBM_FORMAT, 1);
        else
            refuse(in, k, "PBM", where);
        break;
    case RPGM_FORMAT:
        if (k != kind::bitmap && k != kind::gray)
            refuse(in, k, "PGM", where);
        c.out = as_pnm(in, RPGM_FORMAT, k == kind::bitmap ? 1 : in.maxval);
        break;
    case RPPM_FORMAT:
        if (k != kind::bitmap && k != kind::gray && k != kind::colour)
            refuse(in, k, "PPM", where);
        c.out = as_pnm(in, RPPM_FORMAT, k == kind::bitmap ? 1 : in.maxval);
        break;
    case PAM_FORMAT:
        // A PAM input keeps its tuple type, whatever it is. Other inputs can only be bitmap, gray
        // or colour by kind_of, so the last branch is left with colour.
        c.out = in.format == PAM_FORMAT ? as_pam(in, in.tupltype.c_str())
                : k == kind::bitmap     ? as_pam(in, "BLACKANDWHITE")
                : k == kind::gray       ? as_pam(in, "GRAYSCALE")
                                        : as_pam(in, "RGB");
        c.out.maxval = k == kind::bitmap && in.format != PAM_FORMAT ? 1 : in.maxval;
        break;
    // The cases cover raw types, so a plain code passed as wanted ends here too.
    default:
        pm_error("Internal error: no output format %d.", wanted);
    }
    return c;
}

// Gives the layout of the rows as they come from the input, before any conversion. The own form is
// set for TIFF to TIFF and PNG to PNG alone, so what is not TIFF below is PNG: a palette image of
// 4 bits has maxval 15 and one sample a pixel.
raw_layout image_rows_layout(const image_info& in, const image_conversion& c)
{
    if (c.own_form && in.file == TIFF_FORMAT)
        return pnm_raw_tuple_layout(tiff_form_maxval(in.tiff), tiff_form_depth(in.tiff));
    if (c.own_form)
        return pnm_raw_tuple_layout(png_form_maxval(in.png), png_form_depth(in.png));
    return pnm_image_layout(in);
}

// Gives the layout of the rows as the writer takes them, which can differ from image_rows_layout:
// gray turned into PPM goes in with one sample a pixel and out with three. An RGBA PNG of 16 bits
// has maxval 65535 and depth 4. JPEG has no case of its own and uses the PNM view.
raw_layout image_output_layout(const image_conversion& c)
{
    switch (c.out.file) {
    case PNG_FORMAT:
        return pnm_raw_tuple_layout(png_form_maxval(c.out.png), png_form_depth(c.out.png));
    case TIFF_FORMAT:
        return pnm_raw_tuple_layout(tiff_form_maxval(c.out.tiff), tiff_form_depth(c.out.tiff));
    default:
        return pnm_image_layout(c.out);
    }
}
