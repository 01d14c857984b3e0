// A run over the input: the cut of its image, or with -all of every image
// of the stream, each checked, planned and written in turn.
#include "cut_run.h"

#include <string>

#include "../imagelib/file_sink.h"
#include "../imagelib/messages.h"
#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"
#include "check_and_report.h"
#include "cut_output.h"
#include "progress.h"
#include "write_cut.h"

namespace {

// Reads the header of the next image, checks and reports its rectangle and
// writes its cut. named holds the grids of the images before, whose names
// this image's must not take.
void cut_image(pm_stream* input, const cut_request& req, std::int64_t number, named_grids* named)
{
    image_info image;
    pnm_readimageinit(input, &image);
    const std::vector<std::uint32_t> padding =
        pnm_padding_samples(image, req.has_colour ? &req.colour : nullptr, input->name);

    const cut_rectangle rect = resolve_rectangle(image.cols, image.rows, req.left, req.right,
                                                 req.top, req.bottom, req.width, req.height);
    if (req.pad)
        check_not_empty(rect);
    else
        check_rectangle(rect, image.cols, image.rows);
    if (req.verbose) {
        if (req.all)
            pm_message("Cutting %s:", input->name.c_str());
        report_cut(rect, image.cols, image.rows);
    }

    // The header's claim is checked before anything is planned for it.
    check_input_size(input, image);
    const cut_grid grid =
        plan_grid(rect, image.cols, image.rows, req.tiled, req.tile, req.overlap, req.pad);
    cut_output output{
        .req = &req, .image = number, .rect = rect, .tiles = grid.tiles, .named = named};
    check_output(&output, grid);
    if (req.verbose && req.tiled)
        report_tiles(output.tiles);
    progress_image(walk_row_count(grid));
    write_cut(input, image, grid, padding, &output);
}

} // namespace

void cut_run(pm_stream* input, const cut_request& req)
{
    progress_start(input, req.progress, req.tiled, req.all);
    if (req.to_files)
        pm_protect_input(input);
    named_grids named;
    if (!req.all) {
        cut_image(input, req, 0, &named);
    } else {
        // Messages name the image, as "row 3 of image 2 of 'frames.ppm'".
        const std::string name = input->name;
        std::string context;
        for (std::int64_t number = 0; number == 0 || pnm_nextimage(input); ++number) {
            input->name = "image " + std::to_string(number) + " of " + name;
            context = "The run stopped at image " + std::to_string(number) + " of " + name +
                      "; the cuts of the images before it stand.";
            pm_error_context(context.c_str());
            cut_image(input, req, number, &named);
            // A later image's failure leaves this one's cut written whole.
            pm_flush(pm_stdout());
        }
        pm_error_context(nullptr);
        input->name = name;
    }
}
