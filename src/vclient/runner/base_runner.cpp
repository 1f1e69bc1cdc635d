/*
 * Drives one job through its plug-ins and its step chain: start hooks, one pass over the items,
 * end hooks. At each of these points the plug-ins go first, and their changes are applied to the
 * context before a step sees it. Items come from one callable, backed by the walk or by a
 * decorator, that ends the pass by yielding null.
 */
#include "vclient/runner/base_runner.hpp"

#include <utility>

#include "vclient/fileIterator/iterator.hpp"
#include "vclient/files/velmFileInfo.hpp"

namespace vclient {

namespace {

logging::Logger& runner_log() { return logging::getLogger("vclient.runner"); }

// The items of the run: the decorator's answer, or the walk's own sequence.
ItemSource item_source(RunContext& context) {
  FileIterator& walker = context.file_iterator();
  const IterDecorator decorator = context.iter_decorator();
  if (decorator) return decorator(walker);
  // Shared because a std::function target must be copyable; the closure keeps the sequence alive
  // after this function returns.
  auto items = std::make_shared<FileIterator::Items>(walker.iter());
  return [items] { return items->next(); };
}

}  // namespace

BaseRunner::BaseRunner(RunContext& context, const std::string& class_name)
    : BaseRunner(context, std::make_unique<PluginManager>(), class_name) {}

BaseRunner::BaseRunner(RunContext& context, std::unique_ptr<PluginManager> plugins,
                       const std::string& class_name)
    : BaseClass(class_name), plugins_(std::move(plugins)), context_(context) {}

void BaseRunner::with_plugin_view(RunContext& context, const std::function<void(Value&)>& hook) {
  if (!plugins_ || plugins_->plugins().empty()) return;
  const Value before = context.plugin_view();
  Value view = before;
  hook(view);
  // Not reached when the hook throws, so a failing hook's edits to the view are not applied.
  context.apply_plugin_view(before, view);
}

void BaseRunner::on_start(RunContext& context) {
  with_plugin_view(context, [this](Value& view) { plugins_->on_start_backup(view); });
  for (const auto& s : steps_) s->on_start(context);
}

void BaseRunner::on_end(RunContext& context) {
  with_plugin_view(context, [this](Value& view) { plugins_->on_stop_backup(view); });
  for (const auto& s : steps_) {
    runner_log().warning(std::string("ending step ") + s->name());
    s->on_end(context);
  }
}

void BaseRunner::on_file(VelmFileInfo& vfile, RunContext& context) {
  with_plugin_view(context, [&](Value& view) {
    // A copy: describing the item fixes its backup path, which must follow the display
    // path that the steps may still rewrite (the snapshot step does).
    VelmFileInfo seen = vfile;
    plugins_->on_file(seen, view);
  });
  for (const auto& s : steps_) {
    if (s->on_file(vfile, context) == step::STOP) break;
  }
}

void BaseRunner::run() {
  on_start(context_);
  // Resolved only after the start hooks, so it uses the context as they left it.
  const ItemSource next = item_source(context_);
  // A decorator may return an empty function, and calling that would throw; it counts as no items,
  // and the end hooks still run.
  while (std::unique_ptr<VelmFileInfo> item = next ? next() : nullptr) {
    runner_log().info("handle " + item->str());
    on_file(*item, context_);
  }
  on_end(context_);
}

}  // namespace vclient
