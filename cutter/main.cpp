// boxcarve: cuts a rectangle out of a PBM, PGM, PPM or PAM image, or out of
// every image of a stream.
#include "../imagelib/file_sink.h"
#include "../imagelib/startup.h"
#include "../imagelib/streams.h"
#include "cut_request.h"
#include "cut_run.h"
#include "progress.h"

int main(int argc, char** argv)
{
    pnm_init(&argc, argv);
    const cut_request req = read_cut_request(argc, argv);

    pm_stream* input = pm_openr(req.input_name);
    cut_run(input, req);
    pm_close(input);
    pm_close(pm_stdout());
    progress_finish(pm_files_finished());
    return 0;
}
