import type { ModelView } from "../bridge/appService";

// A model view as the service layer yields it, with only the fields a test cares about changed.
export function model(over: Partial<ModelView>): ModelView {
  return {
    id: "m",
    name: "Model",
    modelId: "model",
    providerId: "ollama",
    provider: "Ollama",
    url: "http://127.0.0.1:11434",
    apiKeyMasked: "",
    connectivity: "online",
    listingStatus: "draft",
    debugPassed: false,
    relayStatus: "offline",
    ownerUserId: "u1",
    agentId: "a1",
    publicEndpoint: "",
    updatedAt: "",
    ...over,
  };
}
