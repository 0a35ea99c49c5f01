import { describe, expect, it } from "vitest";
import { errorMessage } from "./api-error";

describe("errorMessage", () => {
  it.each([
    [404, "Not Found", '{"error":"job not found: 42"}', "job not found: 42"],
    [
      503,
      "Service Unavailable",
      '{"error":"qel serve is connected to a read-only database; admin actions are disabled"}',
      "qel serve is connected to a read-only database; admin actions are disabled",
    ],
    [500, "Internal Server Error", '{"message":"x"}', "Internal Server Error"],
    [500, "Internal Server Error", '{"error":42}', "Internal Server Error"],
    [500, "Internal Server Error", '["error"]', "Internal Server Error"],
    [500, "Internal Server Error", "null", "Internal Server Error"],
    [
      422,
      "Unprocessable Entity",
      "Failed to deserialize the JSON body into the target type: ids",
      "Unprocessable Entity",
    ],
    [502, "Bad Gateway", "", "Bad Gateway"],
    [502, "", "<html>oops</html>", "Request failed with status 502"],
  ])("%i %j %j", (status, statusText, body, message) => {
    expect(errorMessage(status, statusText, body)).toBe(message);
  });
});
