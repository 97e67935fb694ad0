"""A generate function over the Anthropic client's messages API: one prompt in, the reply's text out."""

from __future__ import annotations

from typing import Any, Callable


class AnthropicGenerationError(Exception):
    """The model declined, or its reply was cut off at the token budget; carries what the reply held."""

    def __init__(self, message: str, stop_reason: Any = None, stop_details: Any = None, partial_text: str = "") -> None:
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def anthropic_generate_fn(
    model: str = "claude-sonnet-5", api_key: str | None = None, max_tokens: int = 8000
) -> Callable[[str], str]:
    """Return a function that sends a prompt as one user message and returns the reply's text.

    Raises `ImportError` when the `anthropic` package is absent. The returned function raises
    `AnthropicGenerationError` on a refusal or a reply cut off at `max_tokens`; client errors propagate.
    """
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError(
            "anthropic_generate_fn requires the 'anthropic' package. Install it with `pip install zeph-vesk[nlq]` "
            "or `pip install anthropic`."
        ) from exc
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()

    def _generate(prompt: str) -> str:
        response = client.messages.create(
            model=model, max_tokens=max_tokens, messages=[{"role": "user", "content": prompt}]
        )
        text = "".join(block.text for block in response.content if getattr(block, "type", None) == "text")
        if response.stop_reason == "refusal":
            raise AnthropicGenerationError(
                "the model declined to answer this question",
                stop_reason=response.stop_reason,
                stop_details=getattr(response, "stop_details", None),
                partial_text=text,
            )
        if response.stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                f"the generated query hit the {max_tokens}-token cap before it was complete -- try a higher "
                "max_tokens, or a simpler/narrower question",
                stop_reason=response.stop_reason,
                partial_text=text,
            )
        return text

    return _generate
