// A run over the input: the cut of its image, or with -all of every image
// of the stream, each checked, planned and written in turn.
#include "cut_run.h"

#include <string>

#include "../imagelib/file_sink.h"
#include "../imagelib/messages.h"
#include "../imagelib/image_header.h"
#include "../imagelib/image_reader.h"
#include "../imagelib/image_writer.h"
#include "../imagelib/jpeg_codec.h"
#include "../imagelib/png_codec.h"
#include "../imagelib/pnm_rows.h"
#include "../imagelib/tiff_codec.h"
#include "check_and_report.h"
#include "cut_output.h"
#include "progress.h"
#include "pyramid.h"
#include "write_cut.h"

namespace {

bool pnm_family(int format)
{
    return format != 0 && format != PNG_FORMAT && format != TIFF_FORMAT && format != JPEG_FORMAT;
}

// The format that the output is asked to be in: -format's, else that of
// the output name's extension, which for a PNM or PAM input names only
// another family (a PGM cut into '{n}.ppm' tiles stays PGM); 0 for the
// input's own.
int wanted_format(const cut_request& req, const image_info& image)
{
    if (req.format)
        return req.format;
    if (!req.to_files)
        return 0;
    const int named = image_format_of_name(req.output.source);
    if (pnm_family(image.file) && pnm_family(named))
        return 0;
    return named;
}

// The samples a pixel of a PNG or TIFF copied in its own form.
int own_form_depth(const image_info& out)
{
    return out.file == TIFF_FORMAT ? tiff_form_depth(out.tiff) : png_form_depth(out.png);
}

// A TIFF written to standard output, which cannot seek back, is written
// as it comes: uncompressed, and one page.
void check_tiff_to_stdout(const cut_request& req, const image_conversion& c)
{
    if (c.out.file != TIFF_FORMAT || req.to_files)
        return;
    if (req.all)
        pm_error("With -all, TIFF pages are written to a file: give -output, as in -output "
                 "cut.tif.");
    if (c.out.tiff.compression != 1)
        pm_error("A compressed TIFF is written to a file: give -output, as in -output cut.tif, "
                 "or -compress none for standard output.");
}

// The output images' description and the padding of a PNM one, before any
// of them is begun: a conversion that would lose something is refused
// here. A PNG or TIFF kept as it is takes its padding once the grid shows
// that there is any, as a palette image may have no room for it.
cut_image_out plan_output(image_reader* reader, const cut_request& req, const std::string& where)
{
    cut_image_out out;
    out.conversion =
        image_convert_to(reader->image, wanted_format(req, reader->image), req.compress, req.jpeg,
                         where);
    check_tiff_to_stdout(req, out.conversion);
    out.level = req.level;
    if (out.conversion.own_form)
        out.padding.assign(std::size_t(own_form_depth(out.conversion.out)), 0);
    else
        out.padding = pnm_padding_samples(out.conversion.out,
                                          req.has_colour ? &req.colour : nullptr, where);
    return out;
}

// The refusal of a JPEG cut into JPEG whose blocks cannot be copied as
// they are: an edge at position off the grid of blocks of size along the
// axis named, with the nearest positions on it that lie in the image
// (length long).
[[noreturn]] void refuse_off_grid(const std::string& where, const jpeg_facts& f,
                                  const char* option, std::int64_t position, std::int64_t size,
                                  std::int64_t length)
{
    const std::int64_t before = position - position % size;
    const std::string after =
        before + size < length ? pm_format(" or %s %lld", option, (long long)(before + size))
                               : std::string();
    pm_error("%s is copied into a JPEG without loss in whole blocks of %d x %d, so the cut's "
             "corner must lie on their grid, and %s %lld does not: give %s %lld%s, or -quality "
             "to encode the cut again.",
             where.c_str(), f.block_width, f.block_height, option, (long long)position, option,
             (long long)before, after.c_str());
}

// A JPEG's blocks copied into JPEG: every output image's corner on the
// block grid, and no padding, or the cut is refused before any output.
void check_block_grid(const std::string& where, const image_info& image, const cut_grid& grid)
{
    const jpeg_facts& f = image.jpeg;
    if (grid_pads(grid))
        pm_error("%s is copied into a JPEG without loss, which pads nothing: give -quality to "
                 "encode the cut again, padding and all.",
                 where.c_str());
    const tile_axis& cols = grid.tiles.cols;
    const tile_axis& rows = grid.tiles.rows;
    if (cols.first % f.block_width != 0)
        refuse_off_grid(where, f, "-left", cols.first, f.block_width, image.cols);
    if (rows.first % f.block_height != 0)
        refuse_off_grid(where, f, "-top", rows.first, f.block_height, image.rows);
    const bool cols_off = cols.count > 1 && cols.step % f.block_width != 0;
    const bool rows_off = rows.count > 1 && rows.step % f.block_height != 0;
    if (cols_off || rows_off)
        pm_error("%s is copied into JPEG tiles without loss in whole blocks of %d x %d, so every "
                 "tile's corner must lie on their grid, and tiles every %lld columns and %lld "
                 "rows do not: give a tile size, less the overlap, of a multiple of %d x %d, or "
                 "-quality to encode the tiles again.",
                 where.c_str(), f.block_width, f.block_height, (long long)cols.step,
                 (long long)rows.step, f.block_width, f.block_height);
}

// The pyramid of the rectangle of the image that reader has begun.
void cut_pyramid(image_reader* reader, const cut_request& req)
{
    const image_info& image = reader->image;
    const cut_rectangle rect = resolve_rectangle(image.cols, image.rows, req.left, req.right,
                                                 req.top, req.bottom, req.width, req.height);
    check_rectangle(rect, image.cols, image.rows);
    if (req.verbose)
        report_cut(rect, image.cols, image.rows);
    reader_check_size(reader);
    progress_image(std::int64_t(rect.last_row) - rect.first_row + 1);
    write_pyramid(reader, req, rect);
    reader_end(reader, false);
}

// Reads the header of the next image, checks and reports its rectangle and
// writes its cut. named holds the grids of the images before, whose names
// this image's must not take.
void cut_image(pm_stream* input, const cut_request& req, std::int64_t number, named_grids* named,
               pm_stream** pages)
{
    image_reader reader;
    reader_start(&reader, input, req.verbose);
    if (req.pyramid) {
        cut_pyramid(&reader, req);
        return;
    }
    const image_info& image = reader.image;
    cut_image_out out = plan_output(&reader, req, input->name);

    const cut_rectangle rect = resolve_rectangle(image.cols, image.rows, req.left, req.right,
                                                 req.top, req.bottom, req.width, req.height);
    if (req.pad)
        check_not_empty(rect);
    else
        check_rectangle(rect, image.cols, image.rows);
    if (req.verbose) {
        if (req.all)
            pm_message("Cutting %s:", input->name.c_str());
        if (image.file == PNG_FORMAT)
            pm_message("The image is a PNG: %s.", png_describe(image.png).c_str());
        if (image.file == TIFF_FORMAT)
            pm_message("The image is a TIFF: %s.", tiff_describe(image.tiff).c_str());
        if (image.file == JPEG_FORMAT)
            pm_message("The image is a JPEG: %s.", jpeg_describe(image.jpeg).c_str());
        if (out.conversion.out.file == TIFF_FORMAT && !image.tiff.dropped.empty())
            pm_message("The cut drops the private tags %s.",
                       tiff_dropped_tags(image.tiff).c_str());
        report_cut(rect, image.cols, image.rows);
    }

    // The header's claim is checked before anything is planned for it.
    reader_check_size(&reader);
    const cut_grid grid =
        plan_grid(rect, image.cols, image.rows, req.tiled, req.tile, req.overlap, req.pad);
    cut_output output{.req = &req,
                      .image = number,
                      .rect = rect,
                      .tiles = grid.tiles,
                      .named = named,
                      .pages = pages};
    if (out.conversion.blocks)
        check_block_grid(input->name, image, grid);
    check_output(&output, grid);
    const pm_colour* colour = req.has_colour ? &req.colour : nullptr;
    if (out.conversion.own_form && grid_pads(grid))
        out.padding = image.file == TIFF_FORMAT
                          ? tiff_padding_samples(out.conversion.out.tiff, colour, input->name)
                          : png_padding_samples(&out.conversion.out.png, colour, input->name);
    if (req.verbose && req.tiled)
        report_tiles(output.tiles);
    progress_image(walk_row_count(grid));
    if (out.conversion.blocks)
        write_block_cut(&reader, grid, &output);
    else
        write_cut(&reader, out, grid, &output);
    reader_end(&reader, req.all);
}

} // namespace

void cut_run(pm_stream* input, const cut_request& req)
{
    progress_start(input, req.progress, req.tiled || req.pyramid, req.all);
    if (req.to_files || req.pyramid)
        pm_protect_input(input);
    named_grids named;
    pm_stream* pages = nullptr;
    if (!req.all) {
        cut_image(input, req, 0, &named, &pages);
    } else {
        // Messages name the image, as "row 3 of image 2 of 'frames.ppm'".
        const std::string name = input->name;
        std::string context;
        for (std::int64_t number = 0; number == 0 || image_next(input); ++number) {
            input->name = "image " + std::to_string(number) + " of " + name;
            // Pages in one file stand or fall together.
            context = "The run stopped at image " + std::to_string(number) + " of " + name +
                      (req.pages ? "; the file of its pages was not written."
                                 : "; the cuts of the images before it stand.");
            pm_error_context(context.c_str());
            cut_image(input, req, number, &named, &pages);
            // A later image's failure leaves this one's cut written whole.
            pm_flush(pm_stdout());
        }
        pm_error_context(nullptr);
        input->name = name;
    }
    if (pages)
        finish_pages(pages);
    reader_end_file(input);
}
