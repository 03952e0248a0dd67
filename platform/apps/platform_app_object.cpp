// Creation and destruction of our outside apps' objects.
#include "platform_app_object.h"

#include "zel_control/log/zel_log.h"

#include <cstdlib>

namespace platform_app {

app_object_t *App::create()
{
    // lock_ is held through the whole creation, so two concurrent creates cannot both start a
    // link.
    std::lock_guard<std::mutex> g(lock_);
    if (obj_) {
        ZEL_LOGE(module_, "app %d already runs", id_);
        return nullptr;
    }
    // calloc zeroes the whole object before app_object_init runs.
    auto *obj = static_cast<Object *>(calloc(1, sizeof(Object)));
    if (!obj) {
        ZEL_LOGE(module_, "out of memory for app %d", id_);
        return nullptr;
    }
    if (app_object_init(&obj->base, id_) != 0) {
        free(obj);
        return nullptr;
    }
    obj->owner = this;
    obj->base.on_destroy = on_destroy;
    link_ = AgentLink::start(module_, keys_, handler_);
    if (!link_) {
        free(obj);
        return nullptr;
    }
    obj_ = obj;
    ZEL_LOGI(module_, "app %d created", id_);
    return &obj->base;
}

int App::on_destroy(app_object_t *base, int, int, int, int)
{
    if (!base)
        return -1;
    // This cast is valid because base is Object's first member.
    Object *obj = reinterpret_cast<Object *>(base);
    App *self = obj->owner;
    {
        std::lock_guard<std::mutex> g(self->lock_);
        // An object that is not the running one (already destroyed, or a stranger) gets -1 and is
        // not freed.
        if (self->obj_ != obj)
            return -1;
        // The thread keeps its own shared_ptr and ends within 100 ms after stop.
        self->link_->stop();
        self->link_.reset();
        self->obj_ = nullptr;
    }
    ZEL_LOGI(self->module_, "app %d destroyed", self->id_);
    free(obj);
    return 0;
}

int App::destroy()
{
    // destroy_lock_ serialises callers. lock_ is released before obj->destroy because on_destroy
    // takes lock_ itself, and the mutex is not recursive.
    std::lock_guard<std::mutex> once(destroy_lock_);
    app_object_t *obj;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!obj_)
            return -1;
        obj = &obj_->base;
    }
    return obj->destroy(obj);
}

int App::fd()
{
    std::lock_guard<std::mutex> g(lock_);
    return link_ ? link_->fd() : -1;
}

int App::send(int cmd, const void *params)
{
    std::shared_ptr<AgentLink> link;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The shared_ptr is copied under the lock, so send runs without lock_ and a concurrent
        // destroy cannot free the link under it.
        link = link_;
    }
    return link ? link->send(cmd, params) : -1;
}

} // namespace platform_app
