#include <velmora/payment/shaparak_payment_repository.hpp>

#include <velmora/payloads/json_extension.hpp>

namespace velmora {

void ShaparakPaymentRepository::pay(const std::string& url, const std::string& ccv2, const std::string& pin,
                                    const std::string& month, const std::string& year, const std::string& pan,
                                    const std::string& token, ShaparakPayCompletion completion) {
  networkClient_.method = HTTPMethod::post;
  networkClient_.url = url + "pay.json";
  // Each member is written into the body in place: no temporary holds a card field.
  auto& body = networkClient_.parameters = nlohmann::json::object();
  body["captcha"] = "1234";
  body["cvv2"] = ccv2;
  body["expire_month"] = month;
  body["expire_year"] = year;
  body["pan"] = pan;
  body["pin"] = pin;
  body["token"] = token;
  networkClient_.execute([completion = std::move(completion)](auto body, auto error, int code) {
    if (code == 200) {
      if (auto paid = toModel<ShaparakPayData>(body)) {
        completion(std::move(paid->data), std::nullopt);
        return;
      }
    }
    auto refused = toModel<ShaparakPayErrorMeta>(error);
    completion(std::nullopt, refused ? std::move(refused->data) : std::nullopt);
  });
  networkClient_.wipeParameters();
}

}  // namespace velmora
