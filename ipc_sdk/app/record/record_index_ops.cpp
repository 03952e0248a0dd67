/*
 * Gathers the video, picture, event and custom-container index functions into one static table of
 * operations, returned by record_index_ops. The kind-keyed entries dispatch sizing, clearing and
 * sealing to the matching index, with 0 for kinds that have none. Pruning a video recording
 * removes its periods from the event and picture indexes before the record index drops them.
 */
#include "record_index_ops.h"

#include "event_index.h"
#include "pic_index.h"
#include "record_index.h"
#include "yvideo.h"

namespace {

// The default byte size for an index of this kind holding `fragments` periods, or 0 for a kind
// with no index.
uint64_t index_size(int kind, uint32_t fragments)
{
    switch (kind) {
    case SD_KIND_VIDEOI:
        return record_get_defalut_size_bytes(fragments);
    case SD_KIND_EVENT:
        return event_get_defalut_size_bytes(fragments);
    case SD_KIND_PICI:
        return pic_get_defalut_size_bytes(fragments);
    case SD_KIND_YVIDEOI:
        return yvideo_get_defalut_size_bytes(fragments);
    default:
        return 0;
    }
}

int index_clear(int kind, const char *path)
{
    switch (kind) {
    case SD_KIND_VIDEOI:
        return record_clear_old_data(path);
    case SD_KIND_EVENT:
        return event_clear_old_data(path);
    case SD_KIND_PICI:
    // Picture and custom-container indexes share one clear routine, so both go through
    // pic_clear_old_data.
    case SD_KIND_YVIDEOI: // the custom container's index has the picture index's layout
        return pic_clear_old_data(path);
    default:
        return 0;
    }
}

// A recording's periods go last: a cut before leaves them listed, and the start-up's prune of a
// file taken back finds their pictures and events by them.
int prune_file(int kind, int channel, const char *name)
{
    if (kind == SD_KIND_PIC)
        return sd::pic_del_file(channel, name);
    if (kind != SD_KIND_VIDEO)
        return 0;
    std::vector<uint32_t> starts;
    // The first pass only reads the starts (remove false), so a failure below leaves the record
    // index untouched.
    int rc = sd::record_file_periods(channel, name, false, &starts);
    if (rc == 0)
        rc = sd::event_del_times(channel, starts);
    if (rc == 0)
        rc = sd::pic_del_times(channel, starts);
    // The first nonzero code is returned; the periods leave the record index only after both other
    // deletions succeeded.
    return rc != 0 ? rc : sd::record_file_periods(channel, name, true, nullptr);
}

// Positional aggregate initialisation: entries must stay in the order of sd_index_ops_t's fields.
const sd_index_ops_t kOps = {
    index_size,
    index_clear,
    record_index_init,
    record_index_deinit,
    pic_init,
    pic_deinit,
    event_init,
    event_deinit,
    [](int, const char *name) { return record_index_need_reset(name); },
    [](int, const char *name) { return pic_index_need_reset(name); },
    [](int channel, FILE *index, const sd_file_info_t *f) { return record_reset_index(channel, f->path, index); },
    [](int, FILE *index, const sd_file_info_t *f) { return pic_reset_index(f->path, index); },
    prune_file,
    record_change_file_name,
    pic_change_file_name,
    yvideo_change_file_name,
    [](int kind, FILE *index) {
        return kind == SD_KIND_VIDEOI ? record_index_seal(index) : kind == SD_KIND_PICI ? pic_index_seal(index) : 0;
    },
    yvideo_deinit,
    [](int, const char *name) { return record_blank_deleted(name); },
    [](const char *index_name, void (*visit)(const char *name, void *user), void *user) {
        std::vector<std::string> names;
        // Names read before a failure are still visited; the code is returned afterwards.
        const int rc = sd::record_files_by_age(index_name, &names);
        for (const std::string &name : names)
            visit(name.c_str(), user);
        return rc;
    },
};

} // namespace

// Points at a static table, valid for the whole run.
extern "C" const sd_index_ops_t *record_index_ops(void) { return &kOps; }
