#include "standard_services.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <utility>

namespace kavu::emulator {

namespace {

namespace pb = google::protobuf;

const pb::DescriptorPool &pool()
{
    return *pb::DescriptorPool::generated_pool();
}

// The message and enumeration types that the methods of a service reach, through their
// fields, by full name.
void reach(const pb::ServiceDescriptor &service, std::set<std::string> *types)
{
    std::function<void(const pb::Descriptor *)> message = [&](const pb::Descriptor *m) {
        if (m == nullptr || !types->insert(m->full_name()).second) {
            return;
        }
        for (int i = 0; i < m->field_count(); ++i) {
            const pb::FieldDescriptor *f = m->field(i);
            if (f->enum_type() != nullptr) {
                types->insert(f->enum_type()->full_name());
            }
            message(f->message_type());
        }
    };
    for (int i = 0; i < service.method_count(); ++i) {
        message(service.method(i)->input_type());
        message(service.method(i)->output_type());
    }
}

void set_error(reflection::ServerReflectionResponse *response, grpc::StatusCode code,
               const std::string &message)
{
    response->mutable_error_response()->set_error_code(static_cast<int32_t>(code));
    response->mutable_error_response()->set_error_message(message);
}

}  // namespace

ReflectionAnswers::ReflectionAnswers(std::vector<std::string> services,
                                     std::vector<std::string> peer_services)
    : services_(std::move(services)), peer_services_(std::move(peer_services))
{
    std::set<std::string> everyone, peers;
    for (const auto &name : services_) {
        if (const auto *s = pool().FindServiceByName(name)) {
            reach(*s, &everyone);
        }
    }
    for (const auto &name : peer_services_) {
        const auto *s = pool().FindServiceByName(name);
        hidden_.insert(name);
        if (s == nullptr) {
            continue;
        }
        reach(*s, &peers);
    }
    for (const auto &type : peers) {
        if (everyone.count(type) == 0) {
            hidden_.insert(type);
        }
    }
}

bool ReflectionAnswers::hidden(const std::string &symbol) const
{
    // A hidden name hides what it holds too: a peer service's methods, a hidden type's fields
    // and nested types.
    for (std::string name = symbol;;) {
        if (hidden_.count(name) != 0) {
            return true;
        }
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) {
            return false;
        }
        name.resize(dot);
    }
}

reflection::ServerReflectionResponse ReflectionAnswers::answer(
    const reflection::ServerReflectionRequest &request, bool peer) const
{
    reflection::ServerReflectionResponse response;
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    const auto visible = [&](const std::string &name) { return peer || !hidden(name); };

    // The file and every file it imports, each once, the file first; a caller who is not a
    // peer gets each without the hidden services and types.
    const auto describe = [&](const pb::FileDescriptor *file) {
        std::set<std::string> seen;
        std::function<void(const pb::FileDescriptor *)> add = [&](const pb::FileDescriptor *f) {
            if (!seen.insert(f->name()).second) {
                return;
            }
            pb::FileDescriptorProto proto;
            f->CopyTo(&proto);
            if (!peer) {
                const std::string prefix = proto.package().empty() ? "" : proto.package() + ".";
                const auto strip = [&](auto *list) {
                    for (int i = list->size() - 1; i >= 0; --i) {
                        if (hidden(prefix + list->Get(i).name())) {
                            list->DeleteSubrange(i, 1);
                        }
                    }
                };
                strip(proto.mutable_service());
                strip(proto.mutable_message_type());
                strip(proto.mutable_enum_type());
            }
            proto.SerializeToString(response.mutable_file_descriptor_response()->add_file_descriptor_proto());
            for (int i = 0; i < f->dependency_count(); ++i) {
                add(f->dependency(i));
            }
        };
        add(file);
    };

    switch (request.message_request_case()) {
        case reflection::ServerReflectionRequest::kListServices:
            for (const auto &name : services_) {
                response.mutable_list_services_response()->add_service()->set_name(name);
            }
            if (peer) {
                for (const auto &name : peer_services_) {
                    response.mutable_list_services_response()->add_service()->set_name(name);
                }
            }
            break;
        case reflection::ServerReflectionRequest::kFileByFilename:
            if (const auto *file = pool().FindFileByName(request.file_by_filename())) {
                describe(file);
            } else {
                set_error(&response, grpc::StatusCode::NOT_FOUND, "File not found.");
            }
            break;
        case reflection::ServerReflectionRequest::kFileContainingSymbol: {
            const std::string &symbol = request.file_containing_symbol();
            const auto *file = visible(symbol) ? pool().FindFileContainingSymbol(symbol) : nullptr;
            if (file != nullptr) {
                describe(file);
            } else {
                set_error(&response, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
            }
            break;
        }
        case reflection::ServerReflectionRequest::kFileContainingExtension: {
            const auto &e = request.file_containing_extension();
            const auto *type =
                visible(e.containing_type()) ? pool().FindMessageTypeByName(e.containing_type()) : nullptr;
            const auto *extension = type ? pool().FindExtensionByNumber(type, e.extension_number()) : nullptr;
            if (extension != nullptr) {
                describe(extension->file());
            } else {
                set_error(&response, grpc::StatusCode::NOT_FOUND, "Extension not found.");
            }
            break;
        }
        case reflection::ServerReflectionRequest::kAllExtensionNumbersOfType: {
            const std::string &name = request.all_extension_numbers_of_type();
            const auto *type = visible(name) ? pool().FindMessageTypeByName(name) : nullptr;
            if (type == nullptr) {
                set_error(&response, grpc::StatusCode::NOT_FOUND, "Type not found.");
                break;
            }
            auto *numbers = response.mutable_all_extension_numbers_response();
            numbers->set_base_type_name(name);
            std::vector<const pb::FieldDescriptor *> extensions;
            pool().FindAllExtensions(type, &extensions);
            for (const auto *x : extensions) {
                numbers->add_extension_number(x->number());
            }
            break;
        }
        default:
            set_error(&response, grpc::StatusCode::INVALID_ARGUMENT,
                      "no request of a kind this server knows");
            break;
    }
    return response;
}

}  // namespace kavu::emulator
