#include "server/server.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "server/credentialRoutes.hpp"
#include "server/httpService.hpp"
#include "server/jobRoutes.hpp"
#include "server/requestPolicy.hpp"
#include "server/restoreTree.hpp"
#include "server/runRoutes.hpp"
#include "server/settingsRoutes.hpp"
#include "server/statsRoutes.hpp"
#include "server/webAssets.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/plugin/pluginManager.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/logger/rotatingFileHandler.hpp"
#include "vclient/processLog.hpp"
#include "vclient/velm.hpp"

namespace vclient::server {
namespace {

// The service logger's name: its records reach the root logger's handlers and "server.log".
constexpr const char* kServiceLogger = "server";

// Passes the records of the service logger, and only those, to the service log's file.
class ServiceLogHandler : public logging::Handler {
 public:
  explicit ServiceLogHandler(std::shared_ptr<logging::Handler> file) : file_(std::move(file)) {}

 protected:
  void emit(const logging::LogRecord& record) override {
    if (record.name == kServiceLogger) file_->handle(record);
  }

 private:
  const std::shared_ptr<logging::Handler> file_;
};

// Keeps a handler on the root logger for the life of one service.
class AttachedHandler {
 public:
  explicit AttachedHandler(std::shared_ptr<logging::Handler> handler) : handler_(std::move(handler)) {
    logging::root().addHandler(handler_);
  }
  ~AttachedHandler() { logging::root().removeHandler(handler_); }
  AttachedHandler(const AttachedHandler&) = delete;
  AttachedHandler& operator=(const AttachedHandler&) = delete;

 private:
  const std::shared_ptr<logging::Handler> handler_;
};

void add_shutdown_route(Router& router, HttpService& service) {
  router.add({"GET"}, "/shutdown", [&service](RequestContext&) {
    HttpResponse response = text_response("Server shutting down...");
    response.set_header("Connection", "close");
    response.after_sent = [&service] { service.stop(); };
    return response;
  });
}

int start_and_serve(const ServiceOptions& options, std::ostream& out) {
  // The kernel module's one process log (already attached by `init()`; never a second pair).
  if (options.attach_process_log) (void)setup_kernel_module();
  const std::string data_dir = bos().getDataDir();

  auto file = std::make_shared<logging::TimedRotatingFileHandler>(
      bos().joinPath(data_dir, "server.log"), 7);
  file->setLevel(logging::DEBUG);
  AttachedHandler service_log(std::make_shared<ServiceLogHandler>(file));
  logging::Logger& logger = logging::getLogger(kServiceLogger);

  const std::string static_folder = bos().joinPath(data_dir, "static");
  Router router(static_folder);
  // The application's own error records go to "server.log" and stderr, not to the root.
  router.set_error_log([file](const std::string& line, const std::string& trace) {
    logging::LogRecord record;
    record.name = "server.app";
    record.levelno = logging::ERROR;
    record.levelname = "ERROR";
    record.created = logging::system_now();
    record.message = line;
    record.exc_text = trace;
    file->handle(record);
    logging::StreamHandler().handle(record);
  });

  HttpService service(router, [&logger](const std::string& line) { logger.info(line); });
  // The policy knows the service's port once it is bound, before the first request is read.
  std::optional<RequestPolicy> policy;
  router.set_before_request([&policy](const HttpRequest& r) { return policy->check(r); });
  router.add_after_request(
      [&policy](const HttpRequest& r, HttpResponse& response) { policy->add_cors_headers(r, response); });
  router.add_after_request([](const HttpRequest&, HttpResponse& response) { disable_cache(response); });

  add_job_routes(router, options.settings);
  add_stats_routes(router);
  add_credential_routes(router, options.settings);
  add_settings_routes(router, options.settings);
  add_tree_routes(router, options.settings);
  add_run_routes(router, options.settings);
  add_shutdown_route(router, service);

  std::filesystem::create_directories(static_folder);

  if (options.asset_step) {
    try {
      options.asset_step();
    } catch (const std::exception& e) {
      out << e.what() << std::endl;
    }
  }

  PluginManager plugins;
  plugins.on_start_server();

  service.bind(options.host, options.port);
  policy.emplace(service.port());
  logger.info("Serving on http://" + options.host + ":" + std::to_string(service.port()));
  if (options.on_listening) options.on_listening(service.port());
  service.listen();
  return 0;
}

}  // namespace

void disable_cache(HttpResponse& response) {
  response.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  response.set_header("Pragma", "no-cache");
  response.set_header("Expires", "0");
}

int run_service(const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  try {
    return start_and_serve(options, out);
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception&) {
    // The error with its type, as the trace of a failed start-up.
    err << "velm-server: " << logging::describe_exception(std::current_exception()) << std::endl;
    return 1;
  } catch (...) {
    err << "velm-server: unknown error" << std::endl;
    return 1;
  }
}

int run(int /*argc*/, char** /*argv*/, std::ostream& out, std::ostream& err) {
  ServiceOptions options;
  options.asset_step = run_asset_step;
  return run_service(options, out, err);
}

}  // namespace vclient::server
