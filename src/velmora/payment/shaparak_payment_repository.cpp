/*
 * Posts a card payment to the card host and sorts its answer into a ShaparakPayResult. The
 * two-record overload forwards to the full-result one and drops the error. The full overload sets
 * the network client's method, URL and JSON body, hands execute a completion that classifies the
 * answer, then wipes the client's parameters. A 200 answer that decodes as ShaparakPayData is the
 * paid record. Any other answer is read first as the switch's refusal, then as the card host's own
 * error meta, then as a generic answer error, and otherwise as undecodable.
 */
#include <velmora/payment/shaparak_payment_repository.hpp>

#include <velmora/payloads/json_extension.hpp>

namespace velmora {

void ShaparakPaymentRepository::pay(const std::string& url, const std::string& ccv2, const std::string& pin,
                                    const std::string& month, const std::string& year, const std::string& pan,
                                    const std::string& token, ShaparakPayCompletion completion) {
  // Only the two records reach this caller: when neither came, the GatewayError explaining why is
  // lost and both arguments are empty.
  pay(url, ccv2, pin, month, year, pan, token, [completion = std::move(completion)](ShaparakPayResult result) {
    completion(std::move(result.paid), std::move(result.refused));
  });
}

void ShaparakPaymentRepository::pay(const std::string& url, const std::string& ccv2, const std::string& pin,
                                    const std::string& month, const std::string& year, const std::string& pan,
                                    const std::string& token, ShaparakPayResultCompletion completion) {
  networkClient_.method = HTTPMethod::post;
  // `url` must end in "/": a base of ".../" becomes ".../pay.json".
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
    ShaparakPayResult result;
    // A 200 whose body does not decode as ShaparakPayData falls through to the error checks below,
    // so it never counts as paid.
    if (code == 200) {
      if (auto paid = toModel<ShaparakPayData>(body)) {
        result.paid = std::move(paid->data);
        return completion(std::move(result));
      }
    }
    // The refusal record wins over the meta. The meta wins over the generic error, so exactly one
    // of refused or error is set.
    auto refused = toModel<ShaparakPayErrorMeta>(error);
    if (refused && refused->data) {
      result.refused = std::move(refused->data);
    } else if (refused && refused->meta) {
      // The card host's own error document without the switch's record: its code and text.
      const auto& meta = *refused->meta;
      // Takes the meta's code and message. Without a message it falls back to the HTTP status, as
      // in "HTTP status 500". The last argument keeps that HTTP status.
      result.error = GatewayError{GatewayError::Kind::status, static_cast<int>(meta.code),
                                  meta.error_message.value_or("HTTP status " + std::to_string(code)), code};
    } else if (auto failed = answerError(body, error, code)) {
      result.error = std::move(*failed);
    } else {
      result.error = undecodableAnswer(ShaparakPayData::typeName, code);
    }
    completion(std::move(result));
  });
  // Runs once execute has been handed the body, so the card fields are cleared from the client as
  // this call ends.
  networkClient_.wipeParameters();
}

}  // namespace velmora
