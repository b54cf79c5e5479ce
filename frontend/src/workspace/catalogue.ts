// The kinds of local server a model can run on. Ids are the backend's provider ids; apiStyle is a
// label for people only (the backend decides the wire dialect by id).
export interface ProviderCard {
  id: string;
  name: string;
  apiStyle: string;
  defaultBaseUrl: string;
  docsHint: string;
  description: string;
}

export const PROVIDER_CARDS: readonly ProviderCard[] = [
  {
    id: "ollama",
    name: "Ollama",
    apiStyle: "Ollama 原生",
    defaultBaseUrl: "http://127.0.0.1:11434",
    docsHint: "ollama run <model>",
    description: "一键拉取与运行开源模型，macOS / Linux 桌面首选。",
  },
  {
    id: "vllm",
    name: "vLLM",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:8000/v1",
    docsHint: "vllm serve <model> --port 8000",
    description: "高吞吐 GPU 推理服务，适合生产级 OpenAI 兼容 API。",
  },
  {
    id: "lm-studio",
    name: "LM Studio",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:1234/v1",
    docsHint: "Developer → Start server",
    description: "图形化本地模型管理与内置本地服务器。",
  },
  {
    id: "llama-cpp",
    name: "llama.cpp Server",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:8080/v1",
    docsHint: "llama-server -m <gguf> --port 8080",
    description: "轻量 C++ 推理，llama-server 提供 OpenAI 兼容端点。",
  },
  {
    id: "localai",
    name: "LocalAI",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:8080/v1",
    docsHint: "local-ai run",
    description: "自托管多模态 AI 栈，兼容 OpenAI、Anthropic 等协议。",
  },
  {
    id: "tgi",
    name: "Text Generation Inference",
    apiStyle: "HF TGI",
    defaultBaseUrl: "http://127.0.0.1:8080",
    docsHint: "docker run -p 8080:80 ghcr.io/huggingface/text-generation-inference --model-id <model>",
    description: "Hugging Face 官方推理容器，适合 Transformers 模型。",
  },
  {
    id: "sglang",
    name: "SGLang",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:30000/v1",
    docsHint: "python -m sglang.launch_server",
    description: "结构化生成与高性能服务框架，OpenAI 兼容 REST。",
  },
  {
    id: "xinference",
    name: "Xinference",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:9997/v1",
    docsHint: "xinference-local",
    description: "分布式模型推理平台，统一调度多种后端引擎。",
  },
  {
    id: "mlx",
    name: "MLX (mlx-lm)",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:8080/v1",
    docsHint: "mlx_lm.server --model <path>",
    description: "Apple Silicon 优化推理，适合 Mac 本地实验与部署。",
  },
  {
    id: "fastchat",
    name: "FastChat",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:8000/v1",
    docsHint: "python -m fastchat.serve.openai_api_server",
    description: "FastChat OpenAI API Server，多模型对话服务。",
  },
  {
    id: "jan",
    name: "Jan",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:1337/v1",
    docsHint: "Settings → Local API Server",
    description: "开源 ChatGPT 替代品，内置本地 API 扩展。",
  },
  {
    id: "gpt4all",
    name: "GPT4All",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:4891/v1",
    docsHint: "Enable Local API Server",
    description: "跨平台本地模型运行时，内置 API 服务器。",
  },
  {
    id: "koboldcpp",
    name: "KoboldCpp",
    apiStyle: "OpenAI / 自定义",
    defaultBaseUrl: "http://127.0.0.1:5001/v1",
    docsHint: "Launch with API enabled",
    description: "一体化本地推理 UI + API，偏创意写作与角色扮演。",
  },
  {
    id: "tabby",
    name: "TabbyAPI",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:5000/v1",
    docsHint: "TabbyAPI config.yml",
    description: "ExLlama / ExLlamaV2 高性能 API 服务。",
  },
  {
    id: "openllm",
    name: "OpenLLM",
    apiStyle: "OpenAI 兼容",
    defaultBaseUrl: "http://127.0.0.1:3000/v1",
    docsHint: "openllm start <model>",
    description: "BentoML 生态下的开源 LLM 服务化方案。",
  },
];

// The first card is the default for a new model.
export const DEFAULT_CARD: ProviderCard = PROVIDER_CARDS[0] as ProviderCard;

// An id outside the catalogue falls back to the first card (its description and hints are shown).
export function providerCard(id: string): ProviderCard {
  return PROVIDER_CARDS.find((card) => card.id === id) ?? DEFAULT_CARD;
}

export function cardLabel(card: ProviderCard): string {
  return `${card.name} · ${card.apiStyle}`;
}

export interface Option {
  id: string;
  label: string;
}

export const PROVIDER_OPTIONS: readonly Option[] = PROVIDER_CARDS.map((card) => ({
  id: card.id,
  label: cardLabel(card),
}));
